// The module as other modules see it: its sixteen dialogs, their one base
// and their class constants.
#include <gtest/gtest.h>

#include <type_traits>

#include "halvoracore/base/core_def.h"
#include "prep_forms/prep_forms.h"

// These checks run while the file compiles: a dialog that loses its base stops the build, and the
// test body has nothing left to do at run time. std::is_base_of needs the complete definition of a
// derived class, so prep_forms.h must define the dialogs and not just declare them.
TEST(PrepFormsModule, SixteenDialogsOnOneBase) {
    static_assert(std::is_base_of_v<HLVDialog, ActivityLogDialog>);
    static_assert(std::is_base_of_v<HLVDialog, PickValueDialog>);
    static_assert(std::is_base_of_v<HLVDialog, FilterDialog>);
    static_assert(std::is_base_of_v<HLVDialog, FormulaDialog>);
    static_assert(std::is_base_of_v<HLVDialog, SamplingDialog>);
    static_assert(std::is_base_of_v<HLVDialog, ProfilingDialog>);
    static_assert(std::is_base_of_v<HLVDialog, GraphDialog>);
    static_assert(std::is_base_of_v<HLVDialog, WelcomeDialog>);
    static_assert(std::is_base_of_v<HLVDialog, StepsDialog>);
    static_assert(std::is_base_of_v<HLVDialog, SortDialog>);
    static_assert(std::is_base_of_v<HLVDialog, XLPrepDialog>);
    static_assert(std::is_base_of_v<HLVDialog, CodeExportDialog>);
    static_assert(std::is_base_of_v<HLVDialog, JoinDialog>);
    static_assert(std::is_base_of_v<HLVDialog, FlexEditDialog>);
    static_assert(std::is_base_of_v<HLVDialog, QuickPivotDialog>);
    static_assert(std::is_base_of_v<HLVDialog, AboutDialog>);
}

TEST(PrepFormsModule, ClassConstants) {
    EXPECT_EQ(FilterDialog::SELECT_COLUMN, "Select column");
    EXPECT_EQ(FormulaDialog::SELECT_OR_TYPE, "Select column or type a value");
    EXPECT_EQ(FormulaDialog::SELECT_OR_TYPE_OPTIONAL, "Select column or type a value (optional)");
    // The expected limit comes from CoreDef::MAX_EXCEL_ROWS through %1, so a new limit needs no
    // edit here, while a change in the wording or the line breaks fails.
    EXPECT_EQ(XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR,
              QString("Excel doesn't support more than %1 rows in a single sheet. \n\nPlease select a sampling "
                      "technique and number of rows to export")
                  .arg(halvoracore::CoreDef::MAX_EXCEL_ROWS));
    // QString::arg fills numbered markers such as %1 and leaves a printf marker as it is, so a
    // leftover %d would reach the user.
    EXPECT_FALSE(XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR.contains("%d"));
}
