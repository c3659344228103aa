#pragma once
// The configuration centre: organisation configuration texts, applied onto
// the core configuration, and the hook by which a program says what it is.
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

#include "halvoracore/settings/config_def.h"
#include "halvoracore/settings/core_conf.h"

class QThread;

namespace halvoracore {

// The organisation's configuration texts, read from one local folder: files
// "app.conf" or "app_<any>.conf" are texts for the studio's settings file,
// "core.conf" or "core_<any>.conf" for the core configuration, each kind in
// file-name order.
class OrgConf {
public:
    OrgConf() = default;
    // A missing or unreadable folder gives no configuration.
    static std::shared_ptr<OrgConf> from_dir(const QString& dir, Logger* logger);

    bool has_org_config = false;
    QString config_dir;
    QStringList get_config_text_list(ConfType type) const { return texts_.value(type); }

private:
    QMap<ConfType, QStringList> texts_;
};

// Base of a program's configuration step. Two-phase: the constructor sets
// fields, init() asks _environment(). Use create<T>().
class ConfigCenter {
public:
    virtual ~ConfigCenter();
    ConfigCenter(const ConfigCenter&) = delete;
    ConfigCenter& operator=(const ConfigCenter&) = delete;

    template <class T, class... A>
    static std::unique_ptr<T> create(A&&... args) {
        std::unique_ptr<T> p(new T(std::forward<A>(args)...));
        p->init();
        return p;
    }
    void init();

    // Reads the organisation texts, then applies the core ones.
    virtual void configure();
    // Runs configure() on a thread of its own; whatever escapes is logged.
    // Settings it writes go through the parsers' locks. A call while a run
    // is under way does nothing. The run uses the subclass's own members, so
    // a subclass's destructor calls wait_for_configure() before they go.
    void configure_async();
    // True when no run is under way (any more) after at most msecs (-1: no limit).
    bool wait_for_configure(int msecs = -1);

    Logger* logger;
    std::shared_ptr<OrgConf> org_conf;
    HLVEnvironment environment = HLVEnvironment::APP;

protected:
    explicit ConfigCenter(CoreConf* core_conf = &core_conf_glbl);
    virtual HLVEnvironment _environment() const = 0;

    // Reads the texts from the folder that the core configuration names.
    void _configure_org_config();
    // Reads the core texts into the core configuration (in memory).
    void _apply_core_config();

    CoreConf* _core_conf;

private:
    QThread* thread_ = nullptr;
};

}  // namespace halvoracore
