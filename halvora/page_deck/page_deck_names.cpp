// Lookups of the tab list and the rules that keep tab names unique.
#include <QTabWidget>
#include <QWidget>

#include "page_deck/page_deck.h"
#include "runtime_context/runtime_context.h"
#include "shared/text_util.h"
#include "sheet_view/sheet_view.h"
#include "tab/tab.h"

namespace {

// Bounds each renaming loop below. The loops test from 0 up to and including this value, so 10001
// candidates are tried before they give up.
constexpr int MAX_NAME_TRIES = 10000;

// Code point by code point, so that digits outside the BMP count too.
QVector<uint> code_points(const QString& text) { return text.toUcs4(); }

QString from_code_points(const QVector<uint>& cps, int begin, int end) {
    return QString::fromUcs4(cps.constData() + begin, end - begin);
}

// Adds one to a string of decimal digits; no upper bound.
QString increment_digits(const QVector<uint>& cps, int begin, int end) {
    QString digits;
    // digitValue turns a decimal digit of any script into 0 to 9, so the new number is written in
    // ASCII digits whatever the old one used.
    for (int i = begin; i < end; ++i) digits.append(QChar('0' + QChar::digitValue(cps[i])));
    // Leading zeros go but the last digit stays: "007" becomes "7", and "000" becomes "0" rather
    // than an empty string.
    int first = 0;
    while (first < digits.size() - 1 && digits[first] == '0') ++first;
    digits = digits.mid(first);
    int i = digits.size() - 1;
    // Adds from the right and carries past each 9: "199" turns to "190", "100", then "200", where
    // the loop stops.
    for (; i >= 0; --i) {
        if (digits[i] == '9') {
            digits[i] = '0';
        } else {
            digits[i] = QChar(digits[i].unicode() + 1);
            break;
        }
    }
    // The carry ran off the front, so all digits were 9: "99" is now "00" and becomes "100".
    if (i < 0) digits.prepend('1');
    return digits;
}

[[noreturn]] void names_exhausted() {
    throw halvoracore::HLVException(
        "IndexError", "Worksheet name exist and could not create a new name. Please close other worksheets");
}

}  // namespace

// Only the part after the last underscore counts as a number: "Sheet" gives "Sheet_2", "Sheet_2"
// gives "Sheet_3", and "a_b" gives "a_b_2".
QString PageDeck::_increment_tab_name(const QString& tab_name) {
    const QVector<uint> cps = code_points(tab_name);
    int underscore = -1;
    for (int i = cps.size() - 1; i >= 0; --i) {
        if (cps[i] == '_') {
            underscore = i;
            break;
        }
    }
    // Something must follow the underscore. An empty tail would pass the digit test and turn
    // "Sheet_" into "Sheet_1" instead of "Sheet__2".
    if (underscore >= 0 && underscore + 1 < cps.size()) {
        bool all_digits = true;
        for (int i = underscore + 1; i < cps.size(); ++i) {
            if (QChar::category(cps[i]) != QChar::Number_DecimalDigit) {
                all_digits = false;
                break;
            }
        }
        if (all_digits)
            return from_code_points(cps, 0, underscore + 1) + increment_digits(cps, underscore + 1, cps.size());
    }
    return tab_name + QStringLiteral("_2");
}

// The pointer is borrowed from tab_list, which shares ownership; null means that no entry has this
// id.
Tab* PageDeck::get_tab(int tab_id) const {
    for (const auto& t : tab_list)
        if (t && t->tab_id == tab_id) return t.get();
    return nullptr;
}

Tab* PageDeck::get_tab_by_name(const QString& tab_name) const {
    for (const auto& t : tab_list)
        if (t && t->tab_name() == tab_name) return t.get();
    return nullptr;
}

bool PageDeck::_tab_name_exists(const QString& tab_name) const { return get_tab_by_name(tab_name) != nullptr; }

int PageDeck::_tab_name_count(const QString& tab_name) const {
    int count = 0;
    for (const auto& t : tab_list)
        if (t && t->tab_name() == tab_name) ++count;
    return count;
}

namespace {
// The id after the first underscore of a page's object name; -1 when the
// name carries none (the deck never shows such a page).
int id_from_page(QWidget* page) {
    // QTabWidget::widget() returns null for an index out of range, so such an index ends as -1.
    if (!page) return -1;
    const QString name = page->objectName();
    const int underscore = name.indexOf('_');
    if (underscore < 0) return -1;
    bool ok = false;
    // Everything after the first underscore must be a number: "x_12" gives 12, while "x_1_2" fails
    // to convert and gives -1.
    const int id = name.mid(underscore + 1).toInt(&ok);
    return ok ? id : -1;
}
}  // namespace

int PageDeck::get_tab_id(int tab_holder_index) const { return id_from_page(tab_holder()->widget(tab_holder_index)); }

int PageDeck::get_current_tab_id() const {
    const int index = tab_holder()->currentIndex();
    if (index < 0) return -1;
    return id_from_page(tab_holder()->widget(index));
}

Tab* PageDeck::get_current_tab() const {
    const int id = get_current_tab_id();
    return id >= 0 ? get_tab(id) : nullptr;
}

SheetView* PageDeck::get_current_sheet_view() const { return dynamic_cast<SheetView*>(get_current_tab()); }

QStringList PageDeck::get_all_sheet_view_names() const {
    QStringList names;
    // Hidden worksheets are listed too. The column-name and manager lists walk tab_list the same
    // way, so their entries match by index while the list is unchanged.
    for (const auto& t : tab_list)
        if (auto* sv = dynamic_cast<SheetView*>(t.get())) names << sv->tab_name();
    return names;
}

QList<QStringList> PageDeck::get_all_sheet_views_column_names() const {
    QList<QStringList> all;
    for (const auto& t : tab_list)
        if (auto* sv = dynamic_cast<SheetView*>(t.get())) all << sv->column_names();
    return all;
}

QList<halvoracore::WorksheetManager*> PageDeck::get_active_wsm_list() const {
    QList<halvoracore::WorksheetManager*> list;
    for (const auto& t : tab_list)
        if (auto* sv = dynamic_cast<SheetView*>(t.get())) list << sv->wsm.get();
    return list;
}

// The name is not reserved: register the tab under it before asking for another. Shortening
// happens once, before the loop, so an added suffix can make the result longer than the shortened
// name.
QString PageDeck::_get_session_unique_tab_name(const QString& tab_name) const {
    QString name = TextUtil::shorten_tab_name(tab_name);
    for (int tries = 0;; ++tries) {
        if (tries > MAX_NAME_TRIES) names_exhausted();
        if (!_tab_name_exists(name)) return name;
        name = _increment_tab_name(name);
    }
}

void PageDeck::_update_tab_name_to_be_session_unique(Tab* tab) {
    tab->set_tab_name(TextUtil::shorten_tab_name(tab->tab_name()));
    for (int tries = 0;; ++tries) {
        if (tries > MAX_NAME_TRIES) names_exhausted();
        // The tab must already be in tab_list: a count of 1 is then the tab itself, and 2 or more
        // means a clash.
        if (_tab_name_count(tab->tab_name()) <= 1) return;
        tab->set_tab_name(_increment_tab_name(tab->tab_name()));
    }
}

QString PageDeck::file_stem_(const QString& file_path) {
    QString path = file_path;
    // Drops a drive prefix, so that "C:report.csv", which has no separator, yields "report" and
    // not "C:report".
    if (path.size() >= 2 && path[1] == ':') path = path.mid(2);
    // Both separators count on every platform. With neither, sep is -1 and the whole path is the
    // file name.
    const int sep = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString file_name = path.mid(sep + 1);
    // The extension starts at the last dot, unless only dots stand before it.
    QString stem = file_name;
    const int dot = file_name.lastIndexOf('.');
    // A leading dot starts no extension: ".profile" stays whole, while "a.tar.gz" loses only its
    // last part and gives "a.tar".
    if (dot > 0) {
        bool only_dots_before = true;
        for (int i = 0; i < dot; ++i)
            if (file_name[i] != '.') only_dots_before = false;
        if (!only_dots_before) stem = file_name.left(dot);
    }
    return stem;
}

QString PageDeck::generate_tab_name_from_file_path(const QString& file_path) const {
    return _get_session_unique_tab_name(TextUtil::shorten_tab_name(file_stem_(file_path)));
}

QString PageDeck::full_tab_name_(const QString& wish, const QString& unique_name) {
    QString shortened = TextUtil::shorten_tab_name(wish);
    QString full = wish;
    // Repeats the steps of _get_session_unique_tab_name on both forms together: when the short
    // name needed two steps to reach "_3", a wish without a number also gets "_2", then "_3".
    for (int tries = 0; tries <= MAX_NAME_TRIES; ++tries) {
        if (shortened == unique_name) return full;
        shortened = _increment_tab_name(shortened);
        full = _increment_tab_name(full);
    }
    // No step matched, so unique_name did not come from this wish; it is used as it stands.
    return unique_name;
}
