// The analysis sub-menu of the worksheet tab.
#include "sheet_view/sheet_view.h"

void SheetView::on_analyze() { show_toolbar_sub_menu(QStringLiteral("analyze")); }
