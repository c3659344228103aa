/*
 * Builds the transfer page in code and keeps pointers to its parts. The constructor makes every
 * label, the button and the list as children of the given parent, not of this object, nests the
 * layouts around them, and sets the fixed texts last, once the widgets they belong to exist. The
 * value labels start empty and are filled by the page that uses them. One outer column holds an
 * inner column of three rows: the grid of values, the file list and a row with nothing but a
 * spacer.
 */
#include "relay_page/relay_page_ui.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTreeView>
#include <QVBoxLayout>

// The parent must not be null, as the build uses it at once. This object is a child of it too, so
// it goes together with the widgets it points to.
RelayPageUI::RelayPageUI(QWidget* parent) : QWidget(parent), parent_widget(parent) { _create_widgets_core(); }

void RelayPageUI::_create_widgets_core() {
    QWidget* page = parent_widget;
    page->resize(800, 595);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the height-for-width flag is carried over from
    // the old one.
    policy.setHeightForWidth(page->sizePolicy().hasHeightForWidth());
    page->setSizePolicy(policy);

    // Made with the page as its argument, this becomes the page's own layout; the others get their
    // parent when they are added further down.
    main_vertical_layout = new QVBoxLayout(page);
    main_vertical_layout->setObjectName(QStringLiteral("main_vertical_layout"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSizeConstraint(QLayout::SetMaximumSize);
    // -1 keeps the style's margin on that side.
    const QMargins base = verticalLayout->contentsMargins();
    verticalLayout->setContentsMargins(base.left(), base.top(), base.right(), 0);
    verticalLayout->setSpacing(0);
    horizontalLayout_1 = new QHBoxLayout();
    horizontalLayout_1->setObjectName(QStringLiteral("horizontalLayout_1"));
    gridLayout = new QGridLayout();
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    const QMargins grid = gridLayout->contentsMargins();
    // The call sets all four margins at once, so three are read back and only the right one
    // becomes 0.
    gridLayout->setContentsMargins(grid.left(), grid.top(), 0, grid.bottom());
    gridLayout->setHorizontalSpacing(50);

    auto label = [page](const char* name) {
        auto* l = new QLabel(page);
        l->setObjectName(QLatin1String(name));
        return l;
    };
    source_header_label = label("source_header_label");
    // The numbers are row, column, row span and column span: headers stand in column 0, values in
    // column 1. The row numbers, not the order of the calls, decide what stands above what.
    gridLayout->addWidget(source_header_label, 1, 0, 1, 1);
    total_files_label = label("total_files_label");
    total_files_label->setText(QString(""));
    gridLayout->addWidget(total_files_label, 8, 1, 1, 1);
    total_files_header_label = label("total_files_header_label");
    gridLayout->addWidget(total_files_header_label, 8, 0, 1, 1);
    target_label = label("target_label");
    target_label->setText(QString(""));
    gridLayout->addWidget(target_label, 6, 1, 1, 1);
    total_size_header_label = label("total_size_header_label");
    gridLayout->addWidget(total_size_header_label, 9, 0, 1, 1);
    source_label = label("source_label");
    // Keeps the value column at least 300 wide even while its labels are empty.
    source_label->setMinimumSize(QSize(300, 0));
    source_label->setText(QString(""));
    gridLayout->addWidget(source_label, 1, 1, 1, 1);
    target_header_label = label("target_header_label");
    gridLayout->addWidget(target_header_label, 6, 0, 1, 1);
    total_size_label = label("total_size_label");
    total_size_label->setText(QString(""));
    gridLayout->addWidget(total_size_label, 9, 1, 1, 1);
    start_transfer_button = new QPushButton(page);
    start_transfer_button->setObjectName(QStringLiteral("start_transfer_button"));
    gridLayout->addWidget(start_transfer_button, 10, 1, 1, 1);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    const QMargins mid = horizontalLayout_2->contentsMargins();
    horizontalLayout_2->setContentsMargins(mid.left(), 20, mid.right(), mid.bottom());
    file_transfer_tree_view = new QTreeView(page);
    file_transfer_tree_view->setObjectName(QStringLiteral("file_transfer_tree_view"));
    horizontalLayout_2->addWidget(file_transfer_tree_view);
    horizontalLayout_6 = new QHBoxLayout();
    horizontalLayout_6->setObjectName(QStringLiteral("horizontalLayout_6"));

    horizontalLayout_1->addLayout(gridLayout);
    // Takes the spare width, so the grid stays at the left.
    horizontalLayout_1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_1);
    verticalLayout->addLayout(horizontalLayout_2);
    horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_6);
    main_vertical_layout->addLayout(verticalLayout);
    _retranslateUi();
}

void RelayPageUI::_retranslateUi() {
    QWidget* page = parent_widget;
    auto tr = [page](const char* text) {
        // The page's object name is the translation context, so it must be set before this runs
        // for a translation to match; with no match the text comes back as it is.
        return QCoreApplication::translate(page->objectName().toUtf8().constData(), text);
    };
    page->setWindowTitle(tr("Form"));
    source_header_label->setText(tr("Source:"));
    total_files_header_label->setText(tr("Total Files:"));
    total_size_header_label->setText(tr("Total Size:"));
    target_header_label->setText(tr("Target:"));
    // RelayPage closes the tab on a click when this text contains "close", so neither the text nor
    // a translation of it may contain that word before the transfer is done.
    start_transfer_button->setText(tr("Start Transfer"));
}
