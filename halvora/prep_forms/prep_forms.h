#pragma once
// The data-preparation dialogs. Each is made by its caller for one modal run
// through HLVDialog::create<D>(parent, runtime_context, ...); every one has
// HLVDialog as its one base. Modules that open them include this header.
//
// What the module takes from others, in this order: options_store
// (OptionsStore), runtime_context (RuntimeContext), shared (NumberFormatUtil,
// AppDef, TextUtil), common_widgets (HLVCodeTextEdit, HLVHighlighter,
// HLVPythonHighlighter, HLVDialog), grid_model (HLVTM), and from the core
// library core_def (HLVFunction, CoreDef, Err), dataprep (DataPrepC), steps
// (Step, StepType, StepParam) and wsm (WorksheetManager). A dialog's form is
// its own generated ui_<name>.h, set up when the dialog is constructed.
//
// The dialogs, in the module's order.
#include "prep_forms/activity_log_dialog.h"
#include "prep_forms/pick_value_dialog.h"
#include "prep_forms/filter_dialog.h"
#include "prep_forms/formula_dialog.h"
#include "prep_forms/sampling_dialog.h"
#include "prep_forms/profiling_dialog.h"
#include "prep_forms/graph_dialog.h"
#include "prep_forms/welcome_dialog.h"
#include "prep_forms/steps_dialog.h"
#include "prep_forms/sort_dialog.h"
#include "prep_forms/xl_prep_dialog.h"
#include "prep_forms/code_export_dialog.h"
#include "prep_forms/join_dialog.h"
#include "prep_forms/flex_edit_dialog.h"
#include "prep_forms/quick_pivot_dialog.h"
#include "prep_forms/about_dialog.h"
