// How a tab reports outcomes: message boxes or the status bar.
#include "common_widgets/hlv_thread.h"
#include "tab/tab.h"

#include <halvoracore/base/log_manager.h>

using halvoracore::OPResult;

namespace {

// How an absent text is written out in status and log texts.
QString or_none(const QString& text) {
    // Only a null string counts as absent; an empty but non-null text is returned as it is.
    return text.isNull() ? QStringLiteral("None") : text;
}

}  // namespace

// The intro and the message are joined by a blank line: "Import" and "3 rows read" give "Import",
// an empty line, then "3 rows read". The user_error flag matters only for the error box.
void Tab::popup_result(bool success, const QString& msg, const QString& details, const QString& title,
                       const QString& intro_msg, bool user_error) {
    QString text;
    if (!intro_msg.isEmpty())
        text += intro_msg;
    // A message equal to the intro is shown once.
    if (!msg.isEmpty() && msg != intro_msg) {
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        text += msg;
    }
    if (success)
        msg_box->success(text, details, title);
    else
        msg_box->error(text, details, title, user_error);
}

void Tab::popup_success(const QString& msg, const QString& details, const QString& title,
                        const QString& intro_msg) {
    popup_result(true, msg, details, title, intro_msg);
}

void Tab::popup_error(const QString& msg, const QString& details, const QString& title, const QString& intro_msg,
                      bool user_error) {
    popup_result(false, msg, details, title, intro_msg, user_error);
}

void Tab::popup_op_result(const std::optional<OPResult>& op_result, const QString& intro_msg) {
    if (!op_result)
        return;
    // Without any text no box opens, even for a failed result.
    if (intro_msg.isEmpty() && op_result->msg.isEmpty() && op_result->details.isEmpty())
        return;
    // The kind of box follows the error flag, not the success flag, so a result with neither set
    // would open a success box.
    popup_result(!op_result->error, op_result->msg, op_result->details, QString(), intro_msg, false);
}

// Details never reach the status bar. With the intro "Export" and the message "done" the text is
// "Export. done"; a null message gives "Export. None". Without an intro an empty message shows
// nothing.
void Tab::show_status_bar_op_result(const std::optional<OPResult>& op_result, std::optional<int> timeout_msec,
                                    const QString& intro_msg) {
    if (!op_result)
        return;
    const QString text =
        intro_msg.isEmpty() ? op_result->msg : intro_msg + QStringLiteral(". ") + or_none(op_result->msg);
    if (!text.isEmpty())
        show_status_bar(text, timeout_msec);
}

// The bar shows the message alone; the details go only to the log, and only when log is set.
void Tab::show_status_bar_warning(const QString& msg, const QString& details, bool log) {
    show_status_bar(QStringLiteral("Warning: ") + or_none(msg));
    if (log)
        logger->warning(or_none(msg) + QStringLiteral(" ") + or_none(details));
}

// If both force flags are set, the popup wins.
void Tab::notify_op_result(const std::optional<OPResult>& op_result, bool force_popup, bool force_status_bar,
                           const QString& intro_msg) {
    if (!op_result)
        return;
    // Failures are logged before anything is displayed and whichever display is chosen, so the log
    // has the entry while a box is still open.
    if (op_result->error)
        logger->error(or_none(op_result->msg) + QStringLiteral("\n") + or_none(op_result->details));
    // By default a success goes to the status bar and a failure to a box; the
    // intro counts only when the display is forced.
    if (force_popup)
        popup_op_result(op_result, intro_msg);
    else if (force_status_bar)
        show_status_bar_op_result(op_result, std::nullopt, intro_msg);
    else if (op_result->success)
        show_status_bar_op_result(op_result);
    else
        popup_op_result(op_result);
}

// One or two results are reported separately, three or more as a single combined result. With 25
// results that all carry messages, the first 3 go to the main text, 4 to 21 to the details, and 22
// to 25 only count as success or failure.
void Tab::notify_op_result_list(const QList<OPResult>& op_result_list, bool force_popup, bool force_status_bar,
                                const QString& intro_msg) {
    if (op_result_list.isEmpty())
        return;
    // Every result counts towards the failure; only the text is capped.
    constexpr int max_text_results = 21;
    constexpr int max_msg_lines = 3;
    int notify_count = 0;
    int failed_count = 0;
    QString combined_msg;
    QString combined_msg_other;
    QString combined_details;
    const bool one_by_one = op_result_list.size() <= 2;
    // The list may belong to the tab, which a box's loop may close.
    const QList<OPResult> results = op_result_list;
    // Expires with the tab, so the loop can tell that the tab was closed while a box was open.
    const std::weak_ptr<bool> alive = alive_token();
    for (const OPResult& result : results) {
        if (!result.success)
            ++failed_count;
        if (one_by_one) {
            notify_op_result(result, force_popup, force_status_bar, intro_msg);
            // The tab is gone here, so the method must leave without touching another member.
            if (alive.expired())
                return;
        } else if (notify_count < max_text_results) {
            // The limits go by a result's position, not by the messages found: a result without a
            // message still uses up one of the first three places.
            if (!result.msg.isEmpty()) {
                const QString line = QStringLiteral("- ") + result.msg + QStringLiteral("\n");
                (notify_count < max_msg_lines ? combined_msg : combined_msg_other) += line;
            }
            if (!result.details.isEmpty())
                combined_details += result.details + QStringLiteral("\n");
        }
        ++notify_count;
    }
    if (one_by_one)
        return;
    const bool has_issue = failed_count > 0;
    // Successes whose first three results carry no message end silently, even if later ones have
    // text.
    if (combined_msg.isEmpty()) {
        if (!has_issue)
            return;
        // A failure is reported even when the first results carry no message.
        combined_msg = combined_msg_other;
        // The later messages have just become the main text; clearing them here keeps them from
        // being repeated in the details.
        combined_msg_other.clear();
        if (combined_msg.isEmpty())
            combined_msg = QStringLiteral("%1 of %2 operations failed.").arg(failed_count).arg(op_result_list.size());
    }
    // One failure makes the whole combined result an error. The details start with the messages
    // that didn't fit the main text, followed by the results' own details.
    const OPResult combined(combined_msg, combined_msg_other + combined_details,
                            has_issue ? QStringLiteral("error") : QStringLiteral("success"));
    notify_op_result(combined, force_popup, force_status_bar, intro_msg);
}

// An intro from the caller wins over the thread's own success or error message. Since
// notify_op_result uses the intro only for a forced display, the thread's message is dropped when
// neither flag is set.
void Tab::notify_thread_result(HLVThread* thread, bool force_popup, bool force_status_bar,
                               const QString& intro_msg) {
    if (!thread)
        throw halvoracore::ValueError(QStringLiteral("notify_thread_result needs the finished thread"));
    QString intro = intro_msg;
    if (intro.isEmpty()) {
        if (thread->op_result.success)
            intro = thread->success_msg;
        else if (thread->op_result.error)
            intro = thread->error_msg;
    }
    notify_op_result(thread->op_result, force_popup, force_status_bar, intro);
}
