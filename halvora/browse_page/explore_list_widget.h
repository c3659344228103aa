#pragma once
// The Explore tab's list of connection kinds.
#include <QListWidget>

class RuntimeContext;

class ExploreListWidget : public QListWidget {
    Q_OBJECT
public:
    ExploreListWidget(QWidget* parent, RuntimeContext* runtime_context);

    RuntimeContext* runtime_context;
};
