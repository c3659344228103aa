/*
 * Turns counts into short texts, shortens tab names and scores how well a search key matches a
 * text. The count functions choose a unit first and round afterwards, through helpers that send
 * halves to the even neighbour. Both fuzzy searches convert their texts to code points and end in
 * gestalt_ratio, one for the whole text and the other word by word, keeping the best score. No
 * state is kept between calls.
 */
#include "shared/text_util.h"

#include <QVector>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace {

constexpr qint64 KB = 1024;
constexpr qint64 MB = 1024 * 1024;
// The product is computed as int and just fits at 2^30; another factor of 1024 would overflow
// before the conversion to qint64.
constexpr qint64 GB = 1024 * 1024 * 1024;

// Nearest whole number, halves to even (the default FP rounding mode).
QString round_whole(double q) { return QString::number(qint64(std::nearbyint(q))); }

// Nearest tenth of the exact binary value, halves to even; "2" rather than "2.0".
QString round_tenth(double q) {
    // Large enough for every finite double: at most 309 digits, a sign, the point and one decimal.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, 1);
    // to_chars writes no terminating zero, so the length comes from the returned pointer.
    QString s = QString::fromLatin1(buf, int(r.ptr - buf));
    if (s.endsWith(QLatin1String(".0"))) s.chop(2);
    // A small negative value gives "-0.0", which the step above has cut to "-0".
    if (s == QLatin1String("-0")) s = QStringLiteral("0");
    return s;
}

using Seq = QVector<uint>;

// The ratio as difflib's SequenceMatcher(None, a, b).ratio() computes it,
// popular elements of b included.
double gestalt_ratio(const Seq& a, const Seq& b) {
    const int la = a.size(), lb = b.size();
    // Two empty texts count as equal, which also keeps the division at the end away from zero.
    if (la + lb == 0) return 1.0;

    // Positions of each element in b, in ascending order; the search below relies on that order to
    // stop early.
    std::unordered_map<uint, std::vector<int>> b2j;
    for (int j = 0; j < lb; ++j) b2j[b[j]].push_back(j);
    if (lb >= 200) {
        // For 200 elements the limit is 3, so an element used four times or more is dropped. It
        // can then no longer start a match, but the extension loops can still take it in.
        const size_t ntest = size_t(lb / 100 + 1);
        for (auto it = b2j.begin(); it != b2j.end();) {
            if (it->second.size() > ntest)
                it = b2j.erase(it);
            else
                ++it;
        }
    }

    // j2len[j + 1]: length of the run ending at a[i-1], b[j]
    std::vector<int> j2len(size_t(lb) + 1, 0), next(size_t(lb) + 1, 0);
    // Indexes of the cells in use, so that a reset costs only those cells and not the whole of b.
    std::vector<int> touched, next_touched;

    // Finds the longest common run inside a[alo, ahi) and b[blo, bhi), returns its length and
    // writes its start to bi and bj. The strict comparison keeps the earliest of equal runs, in a
    // first and then in b.
    auto longest = [&](int alo, int ahi, int blo, int bhi, int& bi, int& bj) {
        bi = alo;
        bj = blo;
        int best = 0;
        for (int t : touched) j2len[size_t(t)] = 0;
        touched.clear();
        for (int i = alo; i < ahi; ++i) {
            next_touched.clear();
            auto found = b2j.find(a[i]);
            if (found != b2j.end()) {
                for (int j : found->second) {
                    if (j < blo) continue;
                    if (j >= bhi) break;
                    // Because of the shift by one, cell j holds the run that ended at b[j - 1] in
                    // the previous row. Cell 0 is never written, so j = 0 needs no special case.
                    const int k = j2len[size_t(j)] + 1;
                    // Written to a second row, since the next j may read cell j + 1 and must still
                    // see the previous row. Otherwise a single "a" against "aa" would count as a
                    // run of 2.
                    next[size_t(j) + 1] = k;
                    next_touched.push_back(j + 1);
                    if (k > best) {
                        bi = i - k + 1;
                        bj = j - k + 1;
                        best = k;
                    }
                }
            }
            for (int t : touched) j2len[size_t(t)] = 0;
            for (int t : next_touched) {
                j2len[size_t(t)] = next[size_t(t)];
                next[size_t(t)] = 0;
            }
            std::swap(touched, next_touched);
        }
        for (int t : touched) j2len[size_t(t)] = 0;
        touched.clear();
        // Compares the sequences directly, so the run also grows over popular elements missing
        // from b2j. This works even from length 0 at the window start: "aa" against a key of 200
        // "a" still matches 2.
        while (bi > alo && bj > blo && a[bi - 1] == b[bj - 1]) {
            --bi;
            --bj;
            ++best;
        }
        while (bi + best < ahi && bj + best < bhi && a[bi + best] == b[bj + best]) ++best;
        return best;
    };

    qint64 matches = 0;
    struct Window { int alo, ahi, blo, bhi; };
    // An explicit stack instead of recursion, so long texts cannot exhaust the call stack. The
    // order of the windows does not change the sum.
    std::vector<Window> todo{{0, la, 0, lb}};
    while (!todo.empty()) {
        const Window w = todo.back();
        todo.pop_back();
        int i = 0, j = 0;
        const int k = longest(w.alo, w.ahi, w.blo, w.bhi, i, j);
        if (k == 0) continue;
        matches += k;
        // Only the parts left of the run in both sequences, or right of it in both, can still
        // match, and an empty side has nothing to add.
        if (w.alo < i && w.blo < j) todo.push_back({w.alo, i, w.blo, j});
        if (i + k < w.ahi && j + k < w.bhi) todo.push_back({i + k, w.ahi, j + k, w.bhi});
    }
    return 2.0 * double(matches) / double(la + lb);
}

}  // namespace

QString TextUtil::bytes_to_text(std::optional<qint64> byte_num, bool estimated) {
    // Unknown and zero both give an empty text.
    if (!byte_num || *byte_num == 0) return QString();
    const qint64 n = *byte_num;
    const QString mark = estimated ? QStringLiteral("~") : QString();
    // Negative counts end here too. Plain byte counts carry no mark, even when estimated.
    if (n < KB) return QStringLiteral("%1 bytes").arg(n);
    if (n < MB) return mark + round_whole(double(n) / double(KB)) + QStringLiteral(" KB");
    if (n < GB) return mark + round_whole(double(n) / double(MB)) + QStringLiteral(" MB");
    return mark + round_tenth(double(n) / double(GB)) + QStringLiteral(" GB");
}

QString TextUtil::rows_to_text(qint64 row_count, bool estimated, bool long_text) {
    const QString mark = estimated ? QStringLiteral("~") : QString();
    // Zero prints as "0", unlike in bytes_to_text, and counts below 1000 carry no mark.
    if (row_count < 1000) return QString::number(row_count);
    if (row_count < 1000000)
        return mark + round_whole(double(row_count) / 1000.0) +
               (long_text ? QStringLiteral(" thousand") : QStringLiteral("K"));
    return mark + round_tenth(double(row_count) / 1000000.0) +
           (long_text ? QStringLiteral(" million") : QStringLiteral("M"));
}

bool TextUtil::is_python_space(uint c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

double TextUtil::fuzzy_search_multi_word(const QString& search_key, const QString& text) {
    const Seq key = search_key.toUcs4();
    const Seq all = text.toUcs4();
    double best = 0.0;
    Seq word;
    auto score = [&] {
        // Runs of spaces leave empty words, which must not be scored: against an empty key they
        // would give 1.0.
        if (word.isEmpty()) return;
        best = std::max(best, gestalt_ratio(word, key));
        word.clear();
    };
    for (uint c : all) {
        if (is_python_space(c))
            score();
        else
            word.push_back(c);
    }
    // The last word has no space after it to trigger its score.
    score();
    return best;
}

QString TextUtil::shorten_tab_name(const QString& tab_name) {
    const Seq cps = tab_name.toUcs4();
    // The cut keeps 18 + 2 + 10 = 30 code points, and working on code points never splits a
    // surrogate pair.
    if (cps.size() <= 30) return tab_name;
    return QString::fromUcs4(cps.constData(), 18) + QStringLiteral("..") +
           QString::fromUcs4(cps.constData() + cps.size() - 10, 10);
}

double TextUtil::fuzzy_search(const QString& search_key, const QString& text) {
    // The key goes second, so its length decides whether the popularity rule applies.
    return gestalt_ratio(text.toUcs4(), search_key.toUcs4());
}
