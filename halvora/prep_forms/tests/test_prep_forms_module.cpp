// The module as other modules see it: its dialogs, their base and their
// class constants.
#include <gtest/gtest.h>

#include <type_traits>

#include "prep_forms/prep_forms.h"

TEST(PrepFormsModule, DialogsShareOneBaseAndKeepTheirConstants) {
    static_assert(std::is_base_of_v<HLVDialog, PickValueDialog>);
    static_assert(std::is_base_of_v<HLVDialog, FilterDialog>);
    static_assert(std::is_base_of_v<HLVDialog, FormulaDialog>);
    static_assert(std::is_base_of_v<HLVDialog, GraphDialog>);
    static_assert(std::is_base_of_v<HLVDialog, SortDialog>);
    static_assert(std::is_base_of_v<HLVDialog, JoinDialog>);
    static_assert(std::is_base_of_v<HLVDialog, QuickPivotDialog>);
    static_assert(std::is_base_of_v<HLVDialog, AboutDialog>);
    EXPECT_EQ(FilterDialog::SELECT_COLUMN, "Select column");
    EXPECT_EQ(FormulaDialog::SELECT_OR_TYPE, "Select column or type a value");
    EXPECT_EQ(FormulaDialog::SELECT_OR_TYPE_OPTIONAL, "Select column or type a value (optional)");
}
