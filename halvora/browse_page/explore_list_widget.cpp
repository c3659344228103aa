/*
 * Builds a list that keeps the context pointer it is given.
 */
#include "browse_page/explore_list_widget.h"

ExploreListWidget::ExploreListWidget(QWidget* parent, RuntimeContext* runtime_context)
    : QListWidget(parent), runtime_context(runtime_context) {}
