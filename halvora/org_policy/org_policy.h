#pragma once
// The organisation's configuration as the studio applies it: the base reads
// the organisation texts and applies the core ones; then the texts meant for
// the studio are laid over the settings file, and the default cloud account
// gets an instance profile when it has none.
//
// configure_async() runs this off the GUI thread: the texts are merged into
// the settings parser under its lock, all of them as one change, so the GUI
// thread reads either none or all of them.
#include <memory>

#include "halvoracore/settings/conf_center.h"
#include "halvoracore/cloud/user_manager.h"

class OptionsStore;

class OrgPolicy : public halvoracore::ConfigCenter {
public:
    // Use ConfigCenter::create<OrgPolicy>().
    OrgPolicy();
    ~OrgPolicy() override;

    void configure() override;

protected:
    OrgPolicy(halvoracore::CoreConf* core_conf, OptionsStore* options);
    halvoracore::HLVEnvironment _environment() const override;
    // The user manager's answer: the profile's name, or empty.
    virtual QString get_my_instance_profile_(const halvoracore::CloudRegionDef& region,
                                             const halvoracore::CloudAuthPtr& auth);

    OptionsStore* _options_store;
    std::unique_ptr<halvoracore::UserManager> _user_mgr;

private:
    void apply_org_config_to_options_store_();
    void configure_instance_profile_settings_();
};
