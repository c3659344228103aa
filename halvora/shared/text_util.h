#pragma once
// Byte and row counts as short texts (plain digits, "." whatever the locale),
// shortened tab names, and fuzzy scores of a search text.
#include <QString>
#include <optional>

class TextUtil {
public:
    TextUtil() = delete;

    static QString bytes_to_text(std::optional<qint64> byte_num, bool estimated = false);
    static QString rows_to_text(qint64 row_count, bool estimated, bool long_text);
    // Best ratio of the search key against any whitespace-separated word of text.
    static double fuzzy_search_multi_word(const QString& search_key, const QString& text);
    static QString shorten_tab_name(const QString& tab_name);
    // Ratcliff/Obershelp ratio of text against search_key (not symmetric).
    static double fuzzy_search(const QString& search_key, const QString& text);

    // Python's str.isspace() for one code point: the split of
    // fuzzy_search_multi_word.
    static bool is_python_space(uint code_point);
};
