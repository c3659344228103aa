#include "relay_page/relay_page.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <halvoracore/transfer/file_transfer_mgr.h>

RelayPage::RelayPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     std::shared_ptr<halvoracore::FileTransferDef> file_transfer_def, TabState state)
    : Tab(tab_id, tab_name, runtime_context, QString(), state), file_transfer_def(std::move(file_transfer_def)) {}

void RelayPage::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* form = new QFormLayout();
    source_label = new QLabel(tab_widget);
    target_label = new QLabel(tab_widget);
    form->addRow(QStringLiteral("Source"), source_label);
    form->addRow(QStringLiteral("Target"), target_label);
    layout->addLayout(form);
    start_button = new QPushButton(QStringLiteral("Close"), tab_widget);
    layout->addWidget(start_button, 0, Qt::AlignRight);
    layout->addStretch();
    QObject::connect(start_button.data(), &QPushButton::clicked, start_button.data(), halvoracore::guard([this](bool) {
                         if (start_button->text().contains(QStringLiteral("close"), Qt::CaseInsensitive)) close_self();
                     }));
    if (file_transfer_def) {
        source_label->setText(file_transfer_def->source_text());
        target_label->setText(file_transfer_def->target_text());
    }
}

void RelayPage::_create_actions() {}

// The transfer itself comes with the node work; the page shows the job and
// can be closed. Without a job there is nothing to show.
bool RelayPage::open(const QVariantMap&) {
    if (!file_transfer_def) {
        logger->error("File transfer tab opened without a transfer definition");
        return false;
    }
    return true;
}

void RelayPage::close_self() {
    if (close_request_handler) close_request_handler(tab_id);
}
