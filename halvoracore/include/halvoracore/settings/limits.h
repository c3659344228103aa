#pragma once
// The sizes and times a file, record or text may reach, by name: the same
// table as the engine's hlv_engine/limits.py (a test holds the two equal).
// The studio reads overrides from core.conf [limits]; the node takes them
// as --limit NAME=VALUE and hands them to workers as HALVORA_LIMIT_<NAME>.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace halvoracore {

class CoreConf;

namespace limits {

// Every name, in the table's order; with where ("node", "studio",
// "engine") only the limits of that side.
QStringList names(const QString& where = QString());
std::optional<double> default_of(const QString& name);
// The value as a limit: a number above 0 and within the limit's upper bound;
// otherwise nothing, with the reason in *why.
std::optional<double> checked(const QString& name, const QString& value, QString* why = nullptr);
// The environment variable that hands the limit to a worker.
QString env_name(const QString& name);
// Sets the engine's overrides (hlv_engine/limits.py set_limits); takes the GIL.
void hand_to_engine(const QVariantMap& values);
// The engine's limits that conf's [limits] sets, handed to the engine.
void hand_to_engine(const CoreConf& conf);

}  // namespace limits

}  // namespace halvoracore
