#pragma once
// Addresses of models in a node's registry: "models:/<name>/<version>" (a
// version number, "latest", "Staging" or "Production") and
// "runs:/<run id>/model" (32 hexadecimal characters), and the node folders of
// builds.
#include <QString>
#include <optional>

namespace halvoracore {

class ModelAddress {
public:
    enum class Kind { MODEL, RUN };
    Kind kind = Kind::MODEL;
    QString model_name;  // MODEL
    QString version;     // MODEL: digits, "latest", "Staging" or "Production"
    QString run_id;      // RUN

    // Surrounding blanks are ignored; none for anything outside the grammar.
    static std::optional<ModelAddress> parse(const QString& text);
    static ModelAddress of_model(const QString& model_name, const QString& version);
    static ModelAddress of_run(const QString& run_id);
    QString to_text() const;

    // The grammar in words, for refusals.
    static QString grammar();
    // A model name fits an address: not blank, no "/" and no control character.
    static bool is_valid_name(const QString& model_name);
    static bool is_valid_run_id(const QString& run_id);
};

}  // namespace halvoracore
