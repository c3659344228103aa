#pragma once
// The file transfer tab's page: source, target, file count and total size
// with the start button under the values, and the file list below.
#include <QWidget>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeView;
class QVBoxLayout;

class RelayPageUI : public QWidget {
public:
    // Builds the whole page on `parent`, which owns every widget made here.
    explicit RelayPageUI(QWidget* parent);

    QWidget* parent_widget;
    QVBoxLayout* main_vertical_layout = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout_1 = nullptr;
    QGridLayout* gridLayout = nullptr;
    QLabel* source_header_label = nullptr;
    QLabel* total_files_label = nullptr;
    QLabel* total_files_header_label = nullptr;
    QLabel* target_label = nullptr;
    QLabel* total_size_header_label = nullptr;
    QLabel* source_label = nullptr;
    QLabel* target_header_label = nullptr;
    QLabel* total_size_label = nullptr;
    QPushButton* start_transfer_button = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QTreeView* file_transfer_tree_view = nullptr;
    QHBoxLayout* horizontalLayout_6 = nullptr;

private:
    void _create_widgets_core();
    void _retranslateUi();
};
