#include "hierarchy_model/tree_element.h"

#include <QUuid>

TreeElement::TreeElement() : uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

TreeElement::~TreeElement() = default;
