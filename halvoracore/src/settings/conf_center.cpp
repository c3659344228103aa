/*
 * Finds the organisation's *.conf files and lays their core texts over the user's core settings in
 * memory. configure() first rebuilds org_conf from the folder that the core settings name, then
 * applies its texts, so the two steps must keep that order. configure_async() runs the same work
 * on one QThread at a time, which wait_for_configure() and the destructor wait for.
 */
#include "halvoracore/settings/conf_center.h"

#include <QDir>
#include <QFile>
#include <QThread>

namespace halvoracore {

std::shared_ptr<OrgConf> OrgConf::from_dir(const QString& dir, Logger* logger) {
    auto conf = std::make_shared<OrgConf>();
    conf->config_dir = dir;
    const QDir d(dir);
    if (dir.isEmpty() || !d.exists()) return conf;
    // Name order fixes the order in which the texts are applied: core.conf comes before
    // core_a.conf. A name like corex.conf matches neither kind and is skipped.
    const QStringList files = d.entryList({"*.conf"}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : files) {
        ConfType type;
        if (name == "app.conf" || name.startsWith("app_"))
            type = ConfType::APP;
        else if (name == "core.conf" || name.startsWith("core_"))
            type = ConfType::CORE;
        else
            continue;
        QFile f(d.filePath(name));
        if (!f.open(QIODevice::ReadOnly)) {
            logger->error(QStringLiteral("Could not read organisation configuration %1: %2")
                              .arg(f.fileName(), f.errorString()));
            continue;
        }
        conf->texts_[type] << QString::fromUtf8(f.readAll());
        conf->has_org_config = true;
    }
    return conf;
}

ConfigCenter::ConfigCenter(CoreConf* core_conf)
    : logger(log_manager_glbl.get_logger()), org_conf(std::make_shared<OrgConf>()), _core_conf(core_conf) {}

ConfigCenter::~ConfigCenter() {
    if (thread_) {
        // configure() holds this object; it must end first.
        thread_->wait();
        delete thread_;
    }
}

void ConfigCenter::init() { environment = _environment(); }

void ConfigCenter::configure() {
    _configure_org_config();
    _apply_core_config();
}

void ConfigCenter::_configure_org_config() {
    if (!_core_conf) {
        org_conf = std::make_shared<OrgConf>();
        return;
    }
    _core_conf->init();
    org_conf = OrgConf::from_dir(_core_conf->org__config_dir(), logger);
    logger->debug(org_conf->has_org_config
                      ? QStringLiteral("Organisation configuration found in ") + org_conf->config_dir
                      : QStringLiteral("No organisation configuration"));
}

void ConfigCenter::_apply_core_config() {
    if (!_core_conf || !org_conf || !org_conf->has_org_config) return;
    // The user's file has to be read before the organisation's texts, or a later init() would read
    // it on top of them.
    _core_conf->init();
    for (const QString& text : org_conf->get_config_text_list(ConfType::CORE))
        _core_conf->config.read_string(text, QStringLiteral("organisation core configuration"));
}

void ConfigCenter::configure_async() {
    if (thread_ && thread_->isRunning()) {
        logger->debug(QStringLiteral("Configuration is already running"));
        return;
    }
    delete thread_;
    thread_ = QThread::create([this] {
        // An exception leaving the thread's function would end the program, so it is caught and
        // logged here.
        try {
            configure();
        } catch (...) {
            logger->error(QStringLiteral("Could not apply the configuration"), true);
        }
    });
    thread_->setObjectName(QStringLiteral("ConfigCenter"));
    thread_->start();
}

// True when nothing was started or the run has ended; false means the time ran out. A negative
// msecs waits without limit, and 0 only asks.
bool ConfigCenter::wait_for_configure(int msecs) {
    if (!thread_) return true;
    return msecs < 0 ? thread_->wait() : thread_->wait(static_cast<unsigned long>(msecs));
}

}  // namespace halvoracore
