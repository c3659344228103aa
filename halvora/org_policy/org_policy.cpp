/*
 * Carries out one configuration run in a fixed order: organisation and core values first, then the
 * application texts over the settings store, then the instance profile. An exception from a step
 * ends the run, and what earlier steps applied stays. The core configuration and the settings
 * store are borrowed pointers that must outlive the object; only the user manager is owned.
 */
#include "org_policy/org_policy.h"

#include <QMutexLocker>

#include "options_store/options_store.h"

using namespace halvoracore;

OrgPolicy::OrgPolicy() : OrgPolicy(&core_conf_glbl, &options_store) {}

OrgPolicy::OrgPolicy(CoreConf* core_conf, OptionsStore* options)
    : ConfigCenter(core_conf), _options_store(options), _user_mgr(std::make_unique<UserManager>()) {}

OrgPolicy::~OrgPolicy() {
    // A run still under way uses the members that go with this object.
    wait_for_configure();
}

HLVEnvironment OrgPolicy::_environment() const { return HLVEnvironment::APP; }

void OrgPolicy::configure() {
    _configure_org_config();
    _apply_core_config();
    apply_org_config_to_options_store_();
    configure_instance_profile_settings_();
}

void OrgPolicy::apply_org_config_to_options_store_() {
    logger->debug(QStringLiteral("Applying app.config"));
    // Without an organisation configuration the store is left alone and its files are not loaded
    // from here.
    if (!org_conf || !org_conf->has_org_config) return;
    if (!_options_store) return;
    const QStringList texts = org_conf->get_config_text_list(ConfType::APP);
    // the files first, so that they never override the organisation's values
    _options_store->init();
    // Held over the whole loop; if a text fails to parse, the lock is released and the texts
    // before it stay merged.
    QMutexLocker lock(&_options_store->config.lock());
    // Later texts win key by key: True in the first and False in the second gives False.
    for (const QString& text : texts)
        _options_store->config.read_string(text, QStringLiteral("organisation app configuration"));
}

QString OrgPolicy::get_my_instance_profile_(const CloudRegionDef& region, const CloudAuthPtr& auth) {
    return _user_mgr->get_my_instance_profile(region, auth);
}

void OrgPolicy::configure_instance_profile_settings_() {
    logger->debug(QStringLiteral("Configuring instance profile settings"));
    // Reached only after the application texts are merged, so those remain when this throws.
    if (!_core_conf) throw AssertionError(QString());
    const CloudConfPtr account = _core_conf->get_default_cloud_conf();
    // "This machine" (the default of a fresh install) has no instance profile.
    if (!account || account->cloud != QLatin1String("AWS")) {
        logger->debug(QStringLiteral("No cloud conf. exiting configuring cloud settings"));
        return;
    }
    CloudInstanceSettingsPtr settings = _core_conf->cloud_instance_settings();
    if (settings && !settings->instance_profile_name.isEmpty()) {
        logger->debug(
            QStringLiteral("Finished configuring instance profile settings. Instance profile name %1 exists.")
                .arg(settings->instance_profile_name));
        return;
    }
    const QString name = get_my_instance_profile_(account->cloud_region_def(), account->cloud_auth());
    if (name.isEmpty()) {
        logger->debug(QStringLiteral(
            "Finished configuring instance profile settings. Couldn't create instance profile name."));
        return;
    }
    // An existing object is reused, so only its empty name changes.
    if (!settings) settings = std::make_shared<CloudInstanceSettings>();
    settings->instance_profile_name = name;
    _core_conf->set_cloud_instance_settings(settings);
    logger->debug(QStringLiteral("Finished configuring instance profile settings. Instance profile name: %1 created")
                      .arg(name));
}
