#pragma once
// One file copy job between this machine and a cloud node.
#include <QPointer>
#include <functional>
#include <memory>

#include "tab/tab.h"

class QLabel;
class QPushButton;
namespace halvoracore {
class FileTransferDef;
}

class RelayPage : public Tab {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    // Closes this very tab, whichever tab is current by then.
    void close_self();

    std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def;
    // Set by the owner of the tab: closes the tab with the given id.
    std::function<void(int tab_id)> close_request_handler;
    QPointer<QLabel> source_label;
    QPointer<QLabel> target_label;
    QPointer<QPushButton> start_button;

protected:
    friend class Tab;
    RelayPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
              std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def, TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;
};
