#pragma once
// How much of a large file to read: a technique and an amount, as rows or
// as a percentage of the estimated rows, the two following each other, with
// the worst-case read time. Whoever runs it reads the three controls after
// the run.
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/pybridge/df_handle.h"

class HLVTM;
class Ui_SamplingDialog;

class SamplingDialog : public HLVDialog {
    Q_OBJECT
public:
    ~SamplingDialog() override;

    std::unique_ptr<Ui_SamplingDialog> ui;

    void _sampling_technique_text_changed();
    void _read_percentage_value_changed(int val);
    void _row_count_value_changed();

    // Digits with "," between groups of three.
    static QString with_commas(qint64 value);
    // The multiple of `multiple` nearest to value (value >= 0), a tie to the
    // even quotient.
    static qint64 round_to_multiple(qint64 value, qint64 multiple);

protected:
    friend class HLVDialog;
    SamplingDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::DataFrameHandle& preview_df,
                   qint64 file_size, qint64 estimated_rows, double worst_sec_to_process_1_mb);

private:
    void update_summary_label_();
    qint64 recommended_rows_() const;
    // Whole percentage of the estimate, at most 100.
    int percentage_of_(qint64 rows) const;

    qint64 file_size_ = 0;
    qint64 file_size_mb_ = 0;
    qint64 estimated_rows_ = 0;
    double worst_sec_to_process_1_mb_ = 0;
    bool ignore_read_percentage_value_changed_event_ = false;
    HLVTM* preview_model_ = nullptr;
};
