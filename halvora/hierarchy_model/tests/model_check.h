#pragma once
// Qt's own model checker on a model, its complaints collected instead of
// printed, so a test can require there were none.
#include <QAbstractItemModelTester>
#include <QStringList>
#include <memory>

class ModelCheck {
public:
    explicit ModelCheck(QAbstractItemModel* model);
    ~ModelCheck();
    // What the checker reported since it was attached.
    QStringList complaints() const;

private:
    std::unique_ptr<QAbstractItemModelTester> tester_;
    QtMessageHandler previous_;
};
