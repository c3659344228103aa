#pragma once
// The request and the answer of an explore task: a component that needs a
// data source or a location asks the Explore tab through one of these.
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "halvoracore/base/core_def.h"

namespace halvoracore {
class ConnConf;
class EngConf;
class CloudNode;
}  // namespace halvoracore

enum class ExploreMode : int {
    LOAD = 1,
    SAVE = 2,
    SELECT_PATH = 3,
};

class ExploreTask;
struct ExploreResult;
using ExploreTaskPtr = std::shared_ptr<ExploreTask>;
using ExploreResultPtr = std::shared_ptr<ExploreResult>;

// Field by field the answer of a finished task; none of it is owned by the
// Explore tab once the result has been handed out.
struct ExploreResult {
    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    std::shared_ptr<halvoracore::CloudNode> node;
    std::shared_ptr<halvoracore::EngConf> eng_conf;
    std::optional<QString> filter_str;
    bool cancelled = false;
    // Pickles the user agreed to read when the Explore tab asked; the
    // worksheet that loads conn_conf reads no other.
    QStringList pickle_consent;
};

// Tasks have identity, not value: two tasks are the same only when they are
// the same object, so they travel as ExploreTaskPtr.
class ExploreTask {
public:
    using TaskCompleteHandler = std::function<void(const ExploreTaskPtr&, const ExploreResultPtr&)>;

    // ValueError when both an enabled and a disabled kind list are non-empty.
    explicit ExploreTask(ExploreMode mode, std::optional<int> tab_id = std::nullopt,
                         TaskCompleteHandler task_complete_handler = {},
                         std::optional<QStringList> allowed_file_type_list = std::nullopt,
                         std::optional<QList<halvoracore::HLVConn>> enabled_conn_type_list = std::nullopt,
                         std::optional<QList<halvoracore::HLVConn>> disabled_conn_type_list = std::nullopt,
                         std::optional<halvoracore::HLVConn> default_conn_type = std::nullopt,
                         QString ok_button_text = QStringLiteral("Load"), QString toolbar_title = QString(),
                         QString tag = QString());

    template <class... A>
    static ExploreTaskPtr make(A&&... args) {
        return std::make_shared<ExploreTask>(std::forward<A>(args)...);
    }

    ExploreMode mode;
    std::optional<int> tab_id;
    TaskCompleteHandler task_complete_handler;
    std::optional<QStringList> allowed_file_type_list;
    std::optional<QList<halvoracore::HLVConn>> enabled_conn_type_list;
    std::optional<QList<halvoracore::HLVConn>> disabled_conn_type_list;
    std::optional<halvoracore::HLVConn> default_conn_type;
    QString ok_button_text;
    QString toolbar_title;
    QString tag;
};

Q_DECLARE_METATYPE(ExploreTaskPtr)
Q_DECLARE_METATYPE(ExploreResultPtr)
