#pragma once
// A model configuration file (".conf", UTF-8 JSON) as a build writes it in its
// model folder, read from its text. The fields hold what the text gives, the
// feature lists only when they are sound; verify_model_conf() says what is
// wrong.
#include <QString>
#include <QStringList>

namespace halvoracore {

class ModelConfParser {
public:
    ModelConfParser(const QString& path, const QString& text);

    QString path;
    QString text;
    QString name;
    QString desc;
    QString contact;
    QString predicted_label_name;
    QStringList features_list;
    QStringList features_help_list;
    QString model_uri;
    QString tracking_uri;  // empty: the node's own registry
    QString problem_type;
    QString target;

    // "" when the configuration is sound, else what is wrong, with no full stop.
    QString verify_model_conf() const { return error_; }

private:
    QString error_;
};

}  // namespace halvoracore
