/*
 * Holds the state behind one open worksheet: its current and loaded data frames, the recorded
 * steps, the column view and the activity log. Getters hand out copies made under the worksheet's
 * mutex, and setters swap new values in under it, so a reader can keep working on a frame while
 * another thread replaces it. Frames pushed out by a swap are let go after unlocking. Worksheets
 * are also found by id through a process-wide registry with its own mutex, which is how in-memory
 * sources and joins reach another worksheet's data.
 */
#include "halvoracore/worksheet/ws.h"

#include <QMutexLocker>
#include <QUuid>

#include "halvoracore/pybridge/py.h"
#include "halvoracore/sources/api_base.h"

namespace halvoracore {

namespace {
// Open worksheets by id. Raw pointers: a worksheet removes itself before it
// dies, and a lookup only returns one whose owner still holds it.
QMutex registry_mutex;
// Callers hold registry_mutex. The map is allocated once and not freed, so a worksheet destroyed
// during static destruction can still take itself out.
QHash<QString, Worksheet*>& registry() {
    static auto* r = new QHash<QString, Worksheet*>;
    return *r;
}
}  // namespace

QVariantMap ColViewStat::to_map() const {
    return {{"col_name", col_name},       {"view_index", view_index}, {"is_hidden", is_hidden},
            {"is_selected", is_selected}, {"select_order", select_order}, {"width", width}};
}

ColViewStat ColViewStat::from_map(const QVariantMap& m) {
    ColViewStat s;
    s.col_name = m.value("col_name").toString();
    s.view_index = m.value("view_index", 0).toInt();
    s.is_hidden = m.value("is_hidden").toBool();
    s.is_selected = m.value("is_selected").toBool();
    // -1 stands in when the key is absent; a value that is present but not numeric becomes 0
    // instead.
    s.select_order = m.value("select_order", -1).toInt();
    s.width = m.value("width", -1).toInt();
    return s;
}

// --- activity log ---------------------------------------------------------------

void ActivityLog::add(const QString& text, bool is_error) {
    Entry e{QDateTime::currentDateTime(), text, is_error};
    QMutexLocker lock(&mutex_);
    entries_.append(std::move(e));
}

QVector<ActivityLog::Entry> ActivityLog::entries() const {
    QMutexLocker lock(&mutex_);
    return entries_;
}

void ActivityLog::set_entries(QVector<Entry> entries) {
    QMutexLocker lock(&mutex_);
    entries_ = std::move(entries);
}

QStringList ActivityLog::lines() const {
    QStringList out;
    // entries() takes the lock and returns a copy, so the formatting runs without holding up
    // add().
    for (const Entry& e : entries())
        out << e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + (e.is_error ? " ERROR " : " ") + e.text;
    return out;
}

// The caller must hold the GIL. A null frame gives a default FrameMeta, and a Python error leaves
// as an exception. Names and types are read in frame order, so columns[i] belongs with dtypes[i].
FrameMeta read_frame_meta(_object* df) {
    FrameMeta m;
    if (!df) return m;
    py::handle frame(df);
    m.row_count = qint64(py::len(frame));
    for (py::handle c : frame.attr("columns")) m.columns << to_qstring(c);
    for (py::handle d : frame.attr("dtypes")) m.dtypes << to_qstring(d);
    return m;
}

// --- worksheet ----------------------------------------------------------------------

Worksheet::Worksheet() : ws_uuid_(QUuid::createUuid().toString(QUuid::WithoutBraces)), log_(std::make_shared<ActivityLog>()) {
    QMutexLocker lock(&registry_mutex);
    registry().insert(ws_uuid_, this);
}

// The delegated constructor has already registered the id. If reading the frame throws, the
// destructor still runs and takes the entry out. The members are set without mutex_ because
// lookups go through the weak pointer, which yields nothing until a shared_ptr owns the object.
Worksheet::Worksheet(DataFrameHandle df) : Worksheet() {
    if (!df) return;
    FrameMeta meta;
    {
        Gil gil;
        meta = read_frame_meta(df.ptr());
    }
    df_ = std::move(df);
    meta_ = std::move(meta);
}

Worksheet::~Worksheet() {
    QMutexLocker lock(&registry_mutex);
    // The entry may belong to another worksheet by now: reopening a saved file gives the fresh
    // worksheet the same id, and its insert replaces the old one's entry.
    if (registry().value(ws_uuid_) == this) registry().remove(ws_uuid_);
}

DataFrameHandle Worksheet::df() const {
    QMutexLocker lock(&mutex_);
    return df_;
}

// The caller holds mutex_ and lets go of old after unlocking. The unique counts go too, since they
// describe the frame being replaced.
void Worksheet::set_df_locked_(DataFrameHandle& df, FrameMeta meta, DataFrameHandle& old) {
    old = std::move(df_);
    df_ = std::move(df);
    meta_ = std::move(meta);
    unique_counts_.clear();
}

DataFrameHandle Worksheet::before_last() const {
    QMutexLocker lock(&mutex_);
    return before_last_;
}

// Must come after set_df and the step update, because both drop the kept frame; run_step_list
// calls it last for that reason.
void Worksheet::keep_before_last(DataFrameHandle df) {
    QMutexLocker lock(&mutex_);
    if (deleted_) return;
    std::swap(before_last_, df);
    lock.unlock();
    // the one let go, outside the lock
}

void Worksheet::set_df(DataFrameHandle df) {
    FrameMeta meta;
    if (df) {
        // The metadata is read before mutex_ is taken. Other threads ask for mutex_ while holding
        // the GIL, as context_for does, so waiting for the GIL under mutex_ could deadlock.
        Gil gil;
        meta = read_frame_meta(df.ptr());
    }
    set_df(std::move(df), std::move(meta));
}

void Worksheet::set_df(DataFrameHandle df, FrameMeta meta) {
    DataFrameHandle old, kept;
    {
        QMutexLocker lock(&mutex_);
        if (deleted_) return;
        set_df_locked_(df, std::move(meta), old);
        std::swap(kept, before_last_);
    }
    // old frame released here, outside the lock (it may take the GIL)
}

DataFrameHandle Worksheet::original_df() const {
    QMutexLocker lock(&mutex_);
    return original_df_;
}

void Worksheet::set_original_df(DataFrameHandle df) {
    DataFrameHandle old, kept;
    QMutexLocker lock(&mutex_);
    if (deleted_) return;
    old = std::move(original_df_);
    original_df_ = std::move(df);
    std::swap(kept, before_last_);
    lock.unlock();
}

QHash<QString, DataFrameHandle> Worksheet::stored_frames() const {
    QMutexLocker lock(&mutex_);
    return stored_frames_;
}

void Worksheet::set_stored_frames(QHash<QString, DataFrameHandle> frames) {
    QHash<QString, DataFrameHandle> old;
    QMutexLocker lock(&mutex_);
    if (deleted_) return;
    old.swap(stored_frames_);
    stored_frames_ = std::move(frames);
    lock.unlock();
}

FrameMeta Worksheet::meta() const {
    QMutexLocker lock(&mutex_);
    return meta_;
}

qint64 Worksheet::row_count() const {
    QMutexLocker lock(&mutex_);
    return meta_.row_count;
}

QString Worksheet::ws_uuid() const {
    QMutexLocker lock(&mutex_);
    return ws_uuid_;
}

void Worksheet::set_ws_uuid(const QString& uuid) {
    if (uuid.isEmpty()) return;
    QString old;
    {
        QMutexLocker lock(&mutex_);
        old = ws_uuid_;
        ws_uuid_ = uuid;
    }
    QMutexLocker lock(&registry_mutex);
    // Remove before insert: if the new id equals the old one, the reverse order would take the
    // worksheet out of the registry. A deleted worksheet takes the id but is not registered again.
    if (registry().value(old) == this) registry().remove(old);
    if (!deleted_) registry().insert(uuid, this);
}

ColViewStatList Worksheet::col_view_stat_list() const {
    QMutexLocker lock(&mutex_);
    return col_view_stat_list_;
}

void Worksheet::set_col_view_stat_list(ColViewStatList list) {
    QMutexLocker lock(&mutex_);
    col_view_stat_list_ = std::move(list);
}

// fn runs with mutex_ held, so it should be short and not call back into this worksheet; callers
// read meta() beforehand.
void Worksheet::update_col_view_stat_list(const std::function<void(ColViewStatList&)>& fn) {
    QMutexLocker lock(&mutex_);
    fn(col_view_stat_list_);
}

StepList Worksheet::step_list() const {
    QMutexLocker lock(&mutex_);
    return step_list_;
}

void Worksheet::set_step_list(StepList steps) {
    DataFrameHandle kept;
    QMutexLocker lock(&mutex_);
    step_list_ = std::move(steps);
    std::swap(kept, before_last_);
    lock.unlock();
}

void Worksheet::update_step_list(const std::function<void(StepList&)>& fn) {
    DataFrameHandle kept;
    QMutexLocker lock(&mutex_);
    fn(step_list_);
    // The kept frame stands for all recorded steps but the last, not counting loads. With steps A,
    // B, C it is the result of A and B, and an undo to A, B starts from it. Once the list changes
    // that pairing no longer holds, so the frame is dropped.
    std::swap(kept, before_last_);
    lock.unlock();
}

ActivityLogPtr Worksheet::activity_log() const {
    QMutexLocker lock(&mutex_);
    return log_;
}

void Worksheet::set_activity_log(ActivityLogPtr log) {
    // Ignoring null keeps log_ set, which get_activity_text relies on when it dereferences the
    // log.
    if (!log) return;
    QMutexLocker lock(&mutex_);
    log_ = std::move(log);
}

QString Worksheet::get_activity_text(bool use_markdown) const {
    const auto entries = activity_log()->entries();
    QStringList out;
    for (const auto& e : entries) {
        const QString time = e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        if (use_markdown) {
            QString text = e.text;
            // Two spaces before the newline make a Markdown line break, and the two after it keep
            // the next line inside the list item.
            text.replace('\n', QStringLiteral("  \n  "));
            out << QStringLiteral("- **%1** %2%3").arg(time, e.is_error ? QStringLiteral("**Error:** ") : QString(), text);
        } else {
            out << time + (e.is_error ? " ERROR " : " ") + e.text;
        }
    }
    if (out.isEmpty()) return use_markdown ? QStringLiteral("*No activity yet*") : QString();
    return out.join('\n');
}

std::optional<qint64> Worksheet::known_unique_count(const QString& col_name) const {
    QMutexLocker lock(&mutex_);
    auto it = unique_counts_.find(col_name);
    if (it == unique_counts_.end()) return std::nullopt;
    return it.value();
}

// Counting happens without mutex_, so a step may have swapped the frame meanwhile. The count is
// then discarded and the next request counts again.
void Worksheet::remember_unique_count(const DataFrameHandle& df, const QString& col_name, qint64 count) {
    QMutexLocker lock(&mutex_);
    // Only for the frame it was counted on.
    if (df.same_object(df_)) unique_counts_.insert(col_name, count);
}

void Worksheet::delete_ws() {
    // Declared ahead of both locks, so the frames are released only after each mutex is free.
    DataFrameHandle a, b, kept;
    QHash<QString, DataFrameHandle> c;
    {
        QMutexLocker lock(&mutex_);
        // Set under the same lock that empties the frames, so a frame setter arriving later
        // returns without storing anything. Steps, view and log remain readable for whoever still
        // holds the worksheet.
        deleted_ = true;
        a = std::move(df_);
        b = std::move(original_df_);
        kept = std::move(before_last_);
        c.swap(stored_frames_);
        meta_ = FrameMeta();
        unique_counts_.clear();
    }
    QMutexLocker lock(&registry_mutex);
    if (registry().value(ws_uuid_) == this) registry().remove(ws_uuid_);
}

bool Worksheet::is_deleted() const {
    QMutexLocker lock(&mutex_);
    return deleted_;
}

namespace {
// What an in-memory source reads: the loaded frame, else the current one.
std::optional<DataFrameHandle> open_frame(const QString& ws_uuid) {
    const WorksheetPtr ws = Worksheet::find_open(ws_uuid);
    // No value means no such worksheet is open; an empty handle means it is open but holds no
    // data.
    if (!ws) return std::nullopt;
    DataFrameHandle df = ws->original_df();
    if (!df) df = ws->df();
    return df;
}

// The variable exists only so that the callback is registered during static initialization.
[[maybe_unused]] const bool open_frame_set = (InMemoryConnConf::set_open_frame(&open_frame), true);
}  // namespace

WorksheetPtr Worksheet::find_open(const QString& uuid) {
    if (uuid.isEmpty()) return nullptr;
    QMutexLocker lock(&registry_mutex);
    Worksheet* w = registry().value(uuid);
    // The destructor needs registry_mutex to remove its entry, so w still exists here. If its last
    // owner has already let go, lock() gives null rather than reviving it.
    return w ? w->weak_from_this().lock() : nullptr;
}

QVector<WorksheetPtr> Worksheet::open_worksheets() {
    QVector<WorksheetPtr> out;
    QMutexLocker lock(&registry_mutex);
    for (Worksheet* w : registry())
        if (WorksheetPtr p = w->weak_from_this().lock()) out << p;
    return out;
}

}  // namespace halvoracore
