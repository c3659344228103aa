/*
 * Keeps step parameters as a list of key and value pairs in the order of first insertion. Lookup,
 * insertion and removal share one linear search, and keys stay unique because insert searches
 * before it appends.
 */
#include "halvoracore/steps.h"

namespace halvoracore {

StepParams::StepParams(std::initializer_list<QPair<StepParam, QVariant>> items) {
    for (const auto& it : items) insert(it.first, it.second);
}

int StepParams::find_(StepParam key) const {
    for (int i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return i;
    return -1;
}

QVariant StepParams::value(StepParam key) const {
    const int i = find_(key);
    return i < 0 ? QVariant() : items_[i].second;
}

// A repeated key keeps its first place and takes the newer value.
void StepParams::insert(StepParam key, const QVariant& value) {
    const int i = find_(key);
    if (i < 0)
        items_.append({key, value});
    else
        items_[i].second = value;
}

bool StepParams::remove(StepParam key) {
    const int i = find_(key);
    if (i < 0) return false;
    items_.remove(i);
    return true;
}

QVector<StepParam> StepParams::keys() const {
    QVector<StepParam> out;
    out.reserve(items_.size());
    for (const auto& it : items_) out.append(it.first);
    return out;
}

}  // namespace halvoracore
