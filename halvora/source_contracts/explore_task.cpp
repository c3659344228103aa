/*
 * Registers the task and result pointers with Qt's meta-type system during static initialisation,
 * and builds a task, refusing one that carries two non-empty connection filters.
 */
#include "source_contracts/explore_task.h"

#include "halvoracore/base/err.h"

namespace {
// Queued signal connections look up an argument type by its registered name, so the registration
// must have happened before such a connection is made. The constants exist only to run these
// calls.
const int task_type_id = qRegisterMetaType<ExploreTaskPtr>("ExploreTaskPtr");
const int result_type_id = qRegisterMetaType<ExploreResultPtr>("ExploreResultPtr");
}  // namespace

ExploreTask::ExploreTask(ExploreMode mode, std::optional<int> tab_id, TaskCompleteHandler task_complete_handler,
                         std::optional<QStringList> allowed_file_type_list,
                         std::optional<QList<halvoracore::HLVConn>> enabled_conn_type_list,
                         std::optional<QList<halvoracore::HLVConn>> disabled_conn_type_list,
                         std::optional<halvoracore::HLVConn> default_conn_type, QString ok_button_text,
                         QString toolbar_title, QString tag)
    : mode(mode),
      tab_id(tab_id),
      task_complete_handler(std::move(task_complete_handler)),
      allowed_file_type_list(std::move(allowed_file_type_list)),
      enabled_conn_type_list(std::move(enabled_conn_type_list)),
      disabled_conn_type_list(std::move(disabled_conn_type_list)),
      default_conn_type(default_conn_type),
      ok_button_text(std::move(ok_button_text)),
      toolbar_title(std::move(toolbar_title)),
      tag(std::move(tag)) {
    // The check reads the members through this-> because the parameters of the same name have been
    // moved from. An absent list and an empty one both count as no filter: {S3} with {} passes,
    // {S3} with {LOCAL_FILE} throws.
    if (this->enabled_conn_type_list && !this->enabled_conn_type_list->isEmpty() && this->disabled_conn_type_list &&
        !this->disabled_conn_type_list->isEmpty())
        throw halvoracore::ValueError(
            "Can't provide both enabled and disabled connection types. Pick one only, or provide neither to "
            "show all");
}
