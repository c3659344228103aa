/*
 * Builds the settings window around a list of pages and passes Save to them. Construction runs
 * downwards: the dialog makes the Cloud page, which makes the account selector. Changes travel
 * back up by callbacks: when the selector reports a changed account list, the page forwards it and
 * the dialog fits its size to the new contents. Save asks the pages in tab order to store and then
 * closes, while Cancel just closes.
 */
#include "preferences_window/settings_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QVBoxLayout>

#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/settings/credential_store.h"
#include "preferences_window/settings_cloud_user_widget.h"
#include "ui_settings_dialog.h"

SettingsTab::SettingsTab(QWidget* parent, RuntimeContext* runtime_context)
    : QWidget(parent), logger(halvoracore::log_manager_glbl.get_logger()), runtime_context(runtime_context) {}

SettingsFleetPage::SettingsFleetPage(QWidget* parent, RuntimeContext* runtime_context,
                                     const halvoracore::CloudRegionDef& region, std::function<void()> on_ui_changed)
    : SettingsTab(parent, runtime_context), region(region), on_ui_changed(std::move(on_ui_changed)) {
    // Runs in the body, after region and the callback are set, because the selector takes its
    // region from the member.
    _create_widgets();
}

void SettingsFleetPage::_create_widgets() {
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // Carries over the flag of the current policy, which the fresh policy object would otherwise
    // reset.
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setObjectName(QStringLiteral("settings_fleet_page"));
    main_vertical_layout = new QVBoxLayout();
    cloud_user_widget =
        new SettingsCloudUserWidget(this, runtime_context, region, [this] { _cloud_user_list_changed(); });
    main_vertical_layout->addWidget(cloud_user_widget);
    auto& store = halvoracore::CredentialStore::instance();
    // With a keyring no note is built and keyring_note_label stays null, so test it before use.
    if (!store.in_keyring()) {
        keyring_note_label = new QLabel(
            QStringLiteral("No desktop keyring answered: passwords and secret keys are kept in %1, readable by you "
                           "alone.")
                .arg(QDir::toNativeSeparators(halvoracore::CredentialStore::file_path())),
            this);
        keyring_note_label->setObjectName(QStringLiteral("keyring_note_label"));
        keyring_note_label->setWordWrap(true);
        keyring_note_label->setToolTip(store.keyring_missing_reason());
        main_vertical_layout->addWidget(keyring_note_label);
    }
    // The expanding spacer takes the spare height and keeps the widgets above it at the top.
    main_vertical_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding));
    setLayout(main_vertical_layout);
}

void SettingsFleetPage::on_save() { cloud_user_widget->save(); }

void SettingsFleetPage::_cloud_user_list_changed() {
    logger->debug(QStringLiteral("Cloud user changed. refreshing..."));
    // The callback may be empty, and calling an empty std::function throws.
    if (on_ui_changed) on_ui_changed();
}

SettingsDialog::SettingsDialog(QWidget* parent, RuntimeContext* runtime_context,
                               const halvoracore::CloudRegionDef& region)
    : HLVDialog(parent, runtime_context), region(region), ui(std::make_unique<Ui_SettingsDialog>()) {
    ui->setupUi(this);
    // Cleared here and not in _initialize_tabs(), which appends: running that a second time would
    // leave the earlier page in the list and save it too.
    tab_list.clear();
    _initialize_tabs();
    // The form must define both buttons, since button() returns null for one it lacks.
    connect(ui->button_box->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            halvoracore::guard([this](bool) { on_save_(); }));
    connect(ui->button_box->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::close);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::_initialize_tabs() {
    // Drops pages that came with the form; QTabWidget::clear() removes pages without deleting
    // them.
    ui->tab_holder->clear();
    auto* page = new SettingsFleetPage(this, runtime_context, region, [this] { _on_ui_changed(); });
    _add_tab(page, QStringLiteral("Cloud"));
    ui->tab_holder->setCurrentIndex(0);
}

void SettingsDialog::_add_tab(SettingsTab* tab, const QString& tab_name) {
    // The list holds plain pointers for the save loop; addTab() gives the page to the tab widget,
    // which deletes it.
    tab_list.append(tab);
    ui->tab_holder->addTab(tab, tab_name);
}

void SettingsDialog::on_save_() {
    // Storing comes before close(), so an exception from a page skips the remaining pages and the
    // close.
    for (SettingsTab* tab : tab_list) tab->on_save();
    close();
}

void SettingsDialog::_on_ui_changed() {
    logger->debug(QStringLiteral("Adjusting size"));
    // Swapping the new-user box for the existing-user box changes the size the contents ask for.
    adjustSize();
}
