#pragma once
// Base of the records that the tree models show. Elements are shared: the
// caller that built one, its parent's sub_elements and the node that shows it
// hold the same object, so a field changed in place shows after a repaint.
#include <QList>
#include <QString>
#include <memory>

class TreeElement;
using TreeElementPtr = std::shared_ptr<TreeElement>;

class TreeElement {
public:
    virtual ~TreeElement();

    // A new random (version 4) UUID in its standard lower-case text form.
    const QString uuid;
    // Child elements in display order; read once, when the element's node is
    // made. Empty means none.
    QList<TreeElementPtr> sub_elements;

protected:
    TreeElement();
};
