#include "halvoracore/settings/limits.h"

#include <cmath>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/settings/core_conf.h"

namespace halvoracore {

namespace limits {

namespace {

struct Def {
    const char* name;
    double value;
    double upper;
    const char* where;
};

// An attachment's length travels as a signed 32-bit count on the node.
const Def kTable[] = {
    // node
    {"max_record_mb", 64, HUGE_VAL, "node"},
    {"max_attachment_mb", 1024, 2047, "node"},
    {"max_record_depth", 128, HUGE_VAL, "node"},
    {"step_stop_grace_sec", 30, HUGE_VAL, "node"},
    // a database read of a preview (under the studio's wait for a source's
    // answer, node__source_request_time_limit_sec) and of a load
    {"sql_preview_time_limit_sec", 15, HUGE_VAL, "node"},
    {"sql_load_time_limit_sec", 3600, HUGE_VAL, "node"},
    // studio
    {"node_poll_timeout_sec", 10, HUGE_VAL, "studio"},
    {"node__request_time_limit_sec", 5, HUGE_VAL, "studio"},
    {"node__source_request_time_limit_sec", 20, HUGE_VAL, "studio"},
    {"exit_wait_sec", 5, HUGE_VAL, "studio"},
    {"download_chunk_mb", 8, HUGE_VAL, "studio"},
    {"grid_cell_chars", 1000, HUGE_VAL, "studio"},
    // engine
    {"max_sheet_cells", 50000000, HUGE_VAL, "engine"},
    {"max_columns", 100000, HUGE_VAL, "engine"},
    {"max_manifest_mb", 256, HUGE_VAL, "engine"},
    {"max_inflate_ratio", 200, HUGE_VAL, "engine"},
    {"max_text_chars", 1000000, HUGE_VAL, "engine"},
    {"max_number_digits", 4300, HUGE_VAL, "engine"},
    {"max_expression_chars", 1000000, HUGE_VAL, "engine"},
    {"preview_max_mb", 32, HUGE_VAL, "engine"},
    {"regex_time_limit_sec", 3, HUGE_VAL, "engine"},
    {"max_parquet_read_mb", 2048, HUGE_VAL, "engine"},
};

const Def* find(const QString& name) {
    for (const Def& d : kTable)
        if (name == QLatin1String(d.name)) return &d;
    return nullptr;
}

}  // namespace

QStringList names(const QString& where) {
    QStringList out;
    for (const Def& d : kTable)
        if (where.isEmpty() || where == QLatin1String(d.where)) out << QString::fromLatin1(d.name);
    return out;
}

std::optional<double> default_of(const QString& name) {
    const Def* d = find(name);
    return d ? std::optional<double>(d->value) : std::nullopt;
}

std::optional<double> checked(const QString& name, const QString& value, QString* why) {
    const Def* d = find(name);
    auto fail = [&](const QString& text) {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!d) return fail(QStringLiteral("Unknown limit '%1'").arg(name));
    bool ok = false;
    const double v = value.trimmed().toDouble(&ok);
    if (!ok) return fail(QStringLiteral("The limit %1 must be a number, not '%2'").arg(name, value));
    if (!(v > 0) || !std::isfinite(v)) return fail(QStringLiteral("The limit %1 must be above 0, not '%2'").arg(name, value));
    if (v > d->upper) return fail(QStringLiteral("The limit %1 is at most %2, not '%3'").arg(name).arg(d->upper).arg(value));
    return v;
}

QString env_name(const QString& name) { return QStringLiteral("HALVORA_LIMIT_") + name.toUpper(); }

void hand_to_engine(const QVariantMap& values) {
    Gil gil;
    py::module_::import("hlv_engine.api").attr("set_limits")(variant_map_to_py(values));
}

void hand_to_engine(const CoreConf& conf) {
    const QVariantMap set = conf.limit_overrides();
    QVariantMap values;
    for (const QString& name : names(QStringLiteral("engine")))
        if (set.contains(name)) values.insert(name, set.value(name));
    if (!values.isEmpty()) hand_to_engine(values);
}

}  // namespace limits

}  // namespace halvoracore
