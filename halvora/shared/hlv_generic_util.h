#pragma once
// Aggregation names of the group-by dialog and their pandas method names.
#include <QString>
#include <QStringList>

class HLVGenericUtil {
public:
    HLVGenericUtil() = delete;

    static QStringList get_aggregation_gui_options();
    static QString aggregation_gui_to_code_text(const QString& aggregation_gui_text);
};
