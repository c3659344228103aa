// The formula dialog's shell and its catalogue side: the catalogue tree, its
// search and help, adding calls, accepting, and the UDF editor.
#include "prep_forms/formula_dialog.h"

#include <QCheckBox>
#include <climits>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFontMetrics>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>

#include "common_widgets/hlv_highlighter.h"
#include "runtime_context/context_services.h"
#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "prep_forms/formula_assembly.h"
#include "prep_forms/formula_live_eval.h"
#include "prep_forms/udf_namespace.h"
#include "shared/app_def.h"
#include "shared/text_util.h"
#include "ui_formuladialog.h"

using namespace halvoracore;

namespace {

// Thrown while the tree is filled, when a catalogue entry carries a category that has no branch.
HLV_EXCEPTION(AttributeError)

struct Category {
    // Pointer to the dialog field that receives this branch's tree item, so one loop can fill all
    // the fields.
    QTreeWidgetItem* FormulaDialog::*item;
    const char* text;
    QIcon (GlyphStore::*icon)() const;
    // The category as catalogue entries carry it. It can differ from the heading shown: "DATE
    // TIME" stands for "DATETIME".
    const char* value;
};

// The order here is the order of the branches in the tree. The selection handler turns headings
// back into category values by their text, so a new heading that differs from its value needs a
// case there too.
const Category kCategories[] = {
    {&FormulaDialog::cat_math_tree_item, "MATH", &GlyphStore::formula_math_icon, "MATH"},
    {&FormulaDialog::cat_text_tree_item, "TEXT", &GlyphStore::formula_text_icon, "TEXT"},
    {&FormulaDialog::cat_statistics_tree_item, "STATISTICS", &GlyphStore::formula_statistics_icon, "STATISTICS"},
    {&FormulaDialog::cat_datetime_tree_item, "DATE TIME", &GlyphStore::formula_datetime_icon, "DATETIME"},
    {&FormulaDialog::cat_logic_tree_item, "LOGIC", &GlyphStore::formula_logic_icon, "LOGIC"},
};

// Tree rows show one line each; the description is taken by value because replace changes the
// string in place.
QString one_line(QString description) { return description.replace(QLatin1Char('\n'), QLatin1String("  ")); }

}  // namespace

// Fills the tree before its selection signal is connected, so building the catalogue does not run
// the selection handler. The catalogue object must exist before that fill, and the row count must
// be known before the row fields and their validators are set up.
FormulaDialog::FormulaDialog(QWidget* parent, RuntimeContext* runtime_context, const DataFrameHandle& df)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_FormulaDialog>()) {
    ui->setupUi(this);
    change_font_size(ui->addFunctionGroupBox, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->paramErrorLabel, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 75);
    change_font_size(ui->formulaTextEdit, 3, std::nullopt, std::nullopt, QStringLiteral("Courier New"));

    if (df.is_null()) throw ValueError("The formula dialog needs the worksheet's data frame");
    this->df = df;
    dpc = std::make_shared<DataPrepC>();
    current_hlv_function.reset();
    arr_used_udf.clear();
    fn_param_grid_last_processed_param_id = -1;
    fn_param_grid_total_dynamic_param_shown = 0;

    ui->functionsTreeWidget->clear();
    populate_function_tree_();

    arr_column = df.columns();
    row_count = df.row_count();
    {
        // The lock has to cover the whole block, because the Python objects made here are also
        // released at its end. The dtype texts come in column order, so entry i belongs to the
        // column at position i of arr_column.
        Gil gil;
        py::object dtypes = py::reinterpret_borrow<py::object>(py::handle(df.ptr())).attr("dtypes");
        for (py::handle t : dtypes.attr("tolist")()) column_dtypes_ << to_qstring(py::str(t));
    }

    connect(ui->functionsTreeWidget, &QTreeWidget::itemSelectionChanged, this,
            guard([this] { on_function_tree_item_selection_changed_(); }));
    connect(ui->addFunctionPushButton, &QPushButton::clicked, this, guard([this](bool) { on_add_function_(); }));
    connect(ui->testFunctionUsingRowLineEdit, &QLineEdit::textChanged, this,
            guard([this](const QString&) { on_test_function_row_no_edited_(); }));
    connect(ui->prevRowTestFuncToolButton, &QToolButton::clicked, this,
            guard([this](bool) { on_prev_row_for_test_func_clicked_(); }));
    connect(ui->nextRowTestFuncToolButton, &QToolButton::clicked, this,
            guard([this](bool) { on_next_row_for_test_func_clicked_(); }));

    // textEdited fires for the user's typing but not for setText, so the names that
    // on_add_function_ proposes do not count as the user's own.
    new_column_name_edited_by_user = false;
    connect(ui->newColumnNameLineEdit, &QLineEdit::textEdited, this,
            guard([this](const QString&) { on_new_column_name_edited_(); }));

    connect(ui->testFormulaUsingRowLineEdit, &QLineEdit::textChanged, this,
            guard([this](const QString&) { on_test_formula_row_no_edited_(); }));
    connect(ui->prevRowTestFormulaToolButton, &QToolButton::clicked, this,
            guard([this](bool) { on_prev_row_for_test_formula_clicked_(); }));
    connect(ui->nextRowTestFormulaToolButton, &QToolButton::clicked, this,
            guard([this](bool) { on_next_row_for_test_formula_clicked_(); }));
    connect(ui->formulaTextEdit, &QTextEdit::textChanged, this, guard([this] { on_final_formula_text_changed_(); }));
    connect(ui->cancelPushButton, &QPushButton::clicked, this, guard([this](bool) { on_cancel_(); }));
    connect(ui->okPushButton, &QPushButton::clicked, this, guard([this](bool) { on_ok_(); }));

    ui->addFunctionGroupBox->hide();
    // A label has no double-click signal, so eventFilter watches for it and opens the help page.
    ui->functionDescriptionLabel->installEventFilter(this);
    h_pref_v_fixed_size_policy = QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // The form's sample row stays hidden for good; the grid builds its own rows.
    ui->param1Label->hide();
    // Only the form's pointer is cleared; the hidden widget still belongs to its Qt parent, which
    // deletes it.
    ui->param1Label = nullptr;
    ui->param1ComboBox->hide();
    ui->param1ComboBox = nullptr;
    ui->paramTest1LineEdit->hide();
    ui->paramTest1LineEdit = nullptr;

    ui->paramErrorLabel->hide();
    ui->testFunctionDetailsFrame->hide();
    ui->testFunctionResultLabel->hide();

    // Leaves room for one digit more than the row count has: 1200 rows give the width of "12000".
    const int row_box_width = QFontMetrics(ui->testFunctionUsingRowLineEdit->font())
                                  .horizontalAdvance(QString::number(row_count) + QLatin1Char('0'));
    ui->testFunctionUsingRowLineEdit->setMaximumWidth(row_box_width);
    // clicked answers the user's click and stays quiet when code calls setChecked, which toggled
    // would not.
    connect(ui->testFunctionCheckBox, &QCheckBox::clicked, this,
            guard([this](bool) { on_test_function_checkbox_clicked_(); }));
    ui->testFunctionResultLabel->setText(QString());

    ui->testFormulaFrame->hide();
    ui->testFormulaUsingRowLineEdit->setMaximumWidth(row_box_width);
    connect(ui->testFormulaCheckBox, &QCheckBox::clicked, this,
            guard([this](bool) { on_test_formula_checkbox_clicked_(); }));
    ui->testFormulaResultLabel->setText(QStringLiteral(" "));

    // Row fields take whole numbers of the frame's rows only; a frame without
    // rows has nothing to test on.
    for (QLineEdit* row_edit : {ui->testFunctionUsingRowLineEdit, ui->testFormulaUsingRowLineEdit})
        row_edit->setValidator(new QIntValidator(0, int(qMax<qint64>(0, qMin<qint64>(row_count - 1, INT_MAX))), row_edit));
    if (row_count == 0) {
        for (QCheckBox* box : {ui->testFunctionCheckBox, ui->testFormulaCheckBox}) {
            box->setEnabled(false);
            box->setToolTip(QStringLiteral("The worksheet has no rows to test on"));
        }
    }

    connect(ui->searchLineEdit, &QLineEdit::textChanged, this,
            guard([this](const QString&) { on_search_text_changed_(); }));

    setup_udf_editor_();

    // Evaluations run off the GUI thread: a slow or looping one never holds
    // the window, and only the latest text's outcome is shown.
    function_eval_ = new LiveEvaluator(this, LIVE_TEST_QUIET_MS);
    formula_eval_ = new LiveEvaluator(this, LIVE_TEST_QUIET_MS);
    // No quiet time here: a UDF run does not have to wait for a pause in typing, as the two live
    // tests do.
    udf_eval_ = new LiveEvaluator(this, 0);
    udf_namespace::prepare();
}

FormulaDialog::~FormulaDialog() {
    // The evaluators are cancelled while ui and the other members still exist; members are
    // destroyed only after this body ends.
    for (LiveEvaluator* e : {function_eval_, formula_eval_, udf_eval_})
        if (e) e->cancel();
}

// An evaluation still waiting for its quiet time counts as busy too. The evaluators are used
// without a null check, so this must not be called before the constructor has created them.
bool FormulaDialog::is_busy() const {
    for (const LiveEvaluator* e : {function_eval_, formula_eval_, udf_eval_})
        if (e->is_running() || e->is_pending()) return true;
    return false;
}

bool FormulaDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->functionDescriptionLabel && event->type() == QEvent::MouseButtonDblClick) {
        // Exceptions must not travel through Qt's event dispatch, hence the guarded call.
        // Returning true ends the handling of the double click here.
        run_guarded([this] { on_formula_help_(); });
        return true;
    }
    return HLVDialog::eventFilter(watched, event);
}

QString FormulaDialog::get_formula_text() const {
    QString text = ui->formulaTextEdit->toPlainText().trimmed();
    // Line feeds are dropped without putting a blank in their place. The " + \n" between added
    // calls therefore reads " + ", but two words parted by a line break alone would run together.
    text.remove(QLatin1Char('\n'));
    return text;
}

void FormulaDialog::on_new_column_name_edited_() { new_column_name_edited_by_user = true; }

void FormulaDialog::on_cancel_() { reject(); }

// --- catalogue ---------------------------------------------------------------------

void FormulaDialog::populate_function_tree_() {
    dpc->populate_arr_udf_related();
    // Clearing deletes the tree items, so the category pointers held by the dialog are stale until
    // the lines below set them again.
    ui->functionsTreeWidget->clear();
    for (const Category& c : kCategories) {
        auto* item = new QTreeWidgetItem(ui->functionsTreeWidget);
        this->*(c.item) = item;
        item->setText(0, QString::fromLatin1(c.text));
        item->setIcon(0, (icons->*(c.icon))());
    }
    cat_udf_tree_item = new QTreeWidgetItem(ui->functionsTreeWidget);
    cat_udf_tree_item->setText(0, QStringLiteral("USER DEFINED (UDF)"));
    cat_udf_tree_item->setIcon(0, icons->formula_udf_icon());

    QStringList arr_function_name;
    auto add_item = [&](QTreeWidgetItem* parent_item, const HLVFunction& f) {
        auto* item = new QTreeWidgetItem(parent_item);
        // The upper-case name is what the selection handler later compares with the catalogue, and
        // the same spelling goes to the highlighter.
        item->setText(0, f.name.toUpper());
        item->setText(1, one_line(f.description));
        arr_function_name << f.name.toUpper();
    };
    for (const HLVFunction& f : dpc->arr_f) {
        QTreeWidgetItem* parent_item = nullptr;
        for (const Category& c : kCategories) {
            if (f.category == QLatin1String(c.value)) {
                parent_item = this->*(c.item);
                break;
            }
        }
        // An entry that fits no branch stops the fill with an error instead of silently missing
        // from the tree.
        if (!parent_item) throw AttributeError(QStringLiteral("Unknown function category %1").arg(f.category));
        add_item(parent_item, f);
    }
    for (const HLVFunction& f : dpc->arr_udf) {
        // Entries marked DELETED stay in arr_udf but get no tree item and no highlighting.
        if (f.category == QLatin1String("UDF"))
            add_item(cat_udf_tree_item, f);
        else if (f.category != QLatin1String("DELETED"))
            throw AttributeError(QStringLiteral("Unknown function category %1").arg(f.category));
    }
    // The member is moved to the new highlighter before the old one is deleted, so it does not
    // point at a deleted object. On the first fill previous is null and the delete does nothing.
    HLVHighlighter* previous = highlighter;
    highlighter = new HLVHighlighter(ui->formulaTextEdit->document(), true, arr_function_name);
    delete previous;
    ui->functionsTreeWidget->resizeColumnToContents(0);
}

void FormulaDialog::on_formula_help_() {
    // Nothing selected, or an entry without a help page: nothing to open.
    if (!current_hlv_function || current_hlv_function->help_url.isEmpty()) return;
    QDesktopServices::openUrl(QUrl(current_hlv_function->help_url));
}

void FormulaDialog::on_function_tree_item_selection_changed_() {
    ui->paramErrorLabel->hide();
    const QList<QTreeWidgetItem*> selected = ui->functionsTreeWidget->selectedItems();
    // Only widgets are hidden; current_hlv_function keeps the entry chosen last.
    auto hide_all = [this] {
        ui->editUDFPushButton->hide();
        ui->deleteUDFPushButton->hide();
        ui->addFunctionGroupBox->hide();
    };
    // No selection, several selected items and, below, a category heading all count as no function
    // chosen.
    if (selected.size() != 1) return hide_all();
    QTreeWidgetItem* item = selected.first();
    QTreeWidgetItem* parent_item = item->parent();
    if (!parent_item) return hide_all();

    QList<HLVFunction> combined = dpc->arr_f;
    combined += dpc->arr_udf;
    // The branch is recognised by its heading, which is then turned into the value the entries
    // carry: "DATE TIME" becomes "DATETIME", while headings such as "MATH" already equal it.
    const QString parent_text = parent_item->text(0);
    bool is_udf = false;
    QString category = parent_text;
    if (parent_text == QLatin1String("USER DEFINED (UDF)")) {
        category = QStringLiteral("UDF");
        is_udf = true;
    } else if (parent_text == QLatin1String("DATE TIME")) {
        category = QStringLiteral("DATETIME");
    }
    for (const HLVFunction& f : combined) {
        // Category and name must both match, since a UDF could share its name with a built-in
        // function. The comparison is exact against the tree's upper-case text, so it relies on
        // catalogue names being stored in upper case. The loop does not stop at a match; of two
        // equal entries the later one stays current.
        if (f.category == category && f.name == item->text(0)) {
            ui->addFunctionGroupBox->show();
            // Set before the parameter grid is filled, so the grid is built with the new function
            // already current.
            current_hlv_function = f;
            populate_add_function_grid_();
        }
        ui->editUDFPushButton->setVisible(is_udf);
        ui->deleteUDFPushButton->setVisible(is_udf);
    }
}

QString FormulaDialog::get_function_details(const HLVFunction& hlv_function) {
    QString params;
    // Each parameter is a list of name, accepted types and description, in that order. The name
    // may start with marks: * for one that repeats and ! for one that is required.
    for (const QStringList& p : hlv_function.arr_param) {
        if (p.size() < 3) throw ValueError(QStringLiteral("A parameter of %1 lacks its type or description").arg(hlv_function.name));
        QString name = p.at(0);
        // The star is tested first, so a parameter with both marks has to be written "*!x": the
        // star gives "!x[1..n]", then the ! gives "x[1..n]" without "(optional)".
        if (name.startsWith(QLatin1Char('*'))) {
            name.remove(QLatin1Char('*'));
            name += QLatin1String("[1..n]");
        }
        QString optional = QStringLiteral("(optional) ");
        if (name.startsWith(QLatin1Char('!'))) {
            name.remove(QLatin1Char('!'));
            optional.clear();
        }
        // The texts go in through a single arg call, which replaces all markers in one pass, so a
        // "%1" inside a description is not taken for a marker.
        params += QStringLiteral("%1: %2%3. Input Data Type(s): %4\n").arg(name, optional, p.at(2), p.at(1));
    }
    if (params.isEmpty()) params = QStringLiteral("None");
    return QStringLiteral("%1  \nReturn Type: %2\n\nParameters:\n%3")
        .arg(hlv_function.description, hlv_function.return_type, params);
}

// --- search --------------------------------------------------------------------------

void FormulaDialog::on_search_text_changed_() {
    const QString search_text = ui->searchLineEdit->text().toLower();
    // Below three characters nothing changes: the tree, the selection and the parameter box stay
    // as the last search left them.
    if (search_text.size() < 3) return;
    // The two numbers are child positions in the tree, the category's under the root and the
    // function's under its category.
    const auto [cat_id, func_id] = find_closest_match_in_function_tree_(search_text);
    QTreeWidget* tree = ui->functionsTreeWidget;
    if (cat_id > -1 && func_id > -1) {
        QTreeWidgetItem* category_item = tree->invisibleRootItem()->child(cat_id);
        QTreeWidgetItem* function_item = category_item->child(func_id);
        // The old selection goes first, because the selection handler shows a function only when
        // exactly one item is selected.
        tree->clearSelection();
        // The search has just folded this category, so it must be opened again for the match to be
        // seen.
        category_item->setExpanded(true);
        function_item->setSelected(true);
        tree->setCurrentItem(function_item);
        tree->scrollToItem(function_item);
    } else {
        // Runs the selection handler with nothing selected, which also hides the parameter box.
        tree->clearSelection();
    }
}

// Scores each function twice, by name and by description, and keeps the best of both apart so that
// they can be weighed at the end. Scores must be strictly higher to replace the best, so on a tie
// the entry nearer the top wins. Gives {-1, -1} when nothing is close enough.
std::pair<int, int> FormulaDialog::find_closest_match_in_function_tree_(const QString& search_text) {
    double max_func_name_relevance = 0.0;
    int max_func_name_cat_id = -1, max_func_name_item_id = -1;
    double max_desc_relevance = 0.0;
    int max_desc_cat_id = -1, max_desc_item_id = -1;
    QTreeWidgetItem* root = ui->functionsTreeWidget->invisibleRootItem();
    const int child_count = root->childCount();
    for (int i = 0; i < child_count; ++i) {
        QTreeWidgetItem* category_item = root->child(i);
        // Folds the categories on the way, so that only the one with the match ends up open.
        category_item->setExpanded(false);
        const int function_count = category_item->childCount();
        for (int j = 0; j < function_count; ++j) {
            QTreeWidgetItem* function_item = category_item->child(j);
            const double func_name_relevance =
                TextUtil::fuzzy_search_multi_word(search_text, function_item->text(0).toLower());
            const double desc_relevance = TextUtil::fuzzy_search_multi_word(search_text, function_item->text(1).toLower());
            if (func_name_relevance > max_func_name_relevance) {
                max_func_name_relevance = func_name_relevance;
                max_func_name_cat_id = i;
                max_func_name_item_id = j;
                // A practically exact name ends the search at once, whatever the descriptions
                // score. Categories further down are then not folded.
                if (func_name_relevance > 0.99) return {i, j};
            }
            if (desc_relevance > max_desc_relevance) {
                max_desc_relevance = desc_relevance;
                max_desc_cat_id = i;
                max_desc_item_id = j;
            }
        }
    }
    // One score of at least 0.6 is enough to go on.
    if (max_func_name_relevance < 0.6 && max_desc_relevance < 0.6) return {-1, -1};
    // Names get a 20% bonus: 0.6 by name beats 0.7 by description (0.72 against 0.7), but 0.5 does
    // not (0.60 against 0.7). Past the test above at least one score is 0.6 or more, and a score
    // of zero cannot win against it, so the positions returned belong to a real item.
    if (max_func_name_relevance * 1.2 > max_desc_relevance) return {max_func_name_cat_id, max_func_name_item_id};
    return {max_desc_cat_id, max_desc_item_id};
}

// --- adding and accepting ------------------------------------------------------------

void FormulaDialog::on_add_function_() {
    auto [call, all_given, proposal] = build_function_(false);
    Q_UNUSED(all_given);
    // Without a call neither the formula nor the proposed name changes, and the parameter box
    // stays open.
    if (call.isEmpty()) return;
    // The raw text is needed, not get_formula_text(): the cursor positions below count in this
    // text, and trimming or dropping line feeds would shift them.
    const QString formula = ui->formulaTextEdit->toPlainText();
    // a box of blanks alone takes the call as its whole text, not after a " + "
    if (formula.trimmed().isEmpty()) {
        ui->formulaTextEdit->setPlainText(call);
    } else {
        // Later calls extend the name already there: "A" and a new piece "B" give "A_B".
        proposal = ui->newColumnNameLineEdit->text() + QLatin1Char('_') + proposal;
        // Copied before setPlainText replaces the text, which also resets the editor's cursor and
        // selection.
        const QTextCursor cursor = ui->formulaTextEdit->textCursor();
        ui->formulaTextEdit->setPlainText(
            formula_assembly::insert_call(formula, call, cursor.selectionStart(), cursor.selectionEnd()));
    }
    // Once the user has typed a name of their own, added calls leave it alone.
    if (!new_column_name_edited_by_user) {
        // The cut keeps the front of the name, so a name that has reached the limit stays the same
        // however many calls follow.
        if (proposal.size() > AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME)
            proposal = proposal.left(AppDef::MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME);
        ui->newColumnNameLineEdit->setText(proposal);
    }
    ui->addFunctionGroupBox->hide();
    ui->searchLineEdit->setFocus();
}

// Checks in turn the formula, the column name, leftover placeholders and a clash with an existing
// column. Each early return leaves the dialog open with its contents, so the user can correct them
// and press OK again.
void FormulaDialog::on_ok_() {
    // Blanks and line breaks alone are no formula.
    if (get_formula_text().isEmpty()) {
        // With an empty formula box, OK first tries to add the call set up in the parameter box,
        // so a single function needs no separate click on the add button.
        on_add_function_();
        // Tested again because building the call may have given nothing.
        if (get_formula_text().isEmpty()) {
            msg_box.error(QStringLiteral("There is no formula to add.\nPlease add functions to build the formula or"
                                         "type one inside the final formula text box."),
                          QString(), QString(), true);
            return;
        }
    }
    // Read only now, so that a call added just above is included.
    const QString formula_text = get_formula_text();
    if (ui->newColumnNameLineEdit->text().isEmpty()) {
        msg_box.error(QStringLiteral("Please enter a new column name for the formula."), QString(), QString(), true);
        return;
    }
    // A leftover placeholder is only a warning, since the user may want to run the formula anyway;
    // Yes is the default answer.
    if (formula_assembly::placeholder_position(formula_text) >= 0) {
        const QString msg =
            QStringLiteral(
                "Looks like a required parameter is missing.Your formula will probably fail.\n\nYou can do one of the "
                "following to replace the missing parameter(s) shown between %1\n\n1) Manually type a fixed "
                "value\n2) Replace with a column, col[column name]\n3) Click on the missing parameter name and then "
                "click to add another function which will automatically replace\n\nWould you like to try running "
                "the formula as-is anyways?")
                .arg(AppDef::FORMULA_MISSING_PARAM_PLACEHOLDER);
        if (msg_box.question(msg, QStringLiteral("Required Parameter Missing"), MsgBox::Yes | MsgBox::No,
                             MsgBox::Yes) != MsgBox::Yes)
            return;
    }
    const QString new_column_name = ui->newColumnNameLineEdit->text();
    // The comparison is case-sensitive, so "price" does not clash with a column "Price".
    if (arr_column.contains(new_column_name)) {
        // No by default: Enter must not replace a column's data.
        if (msg_box.question(QStringLiteral("%1 column already exists. Overwrite with formula result?").arg(new_column_name),
                             QStringLiteral("Overwrite column"), MsgBox::Yes | MsgBox::No, MsgBox::No) != MsgBox::Yes)
            return;
    }
    // Always from the final formula, so no UDF of an earlier test is carried.
    add_used_udf_to_list_(formula_text);
    // Comes last, because the caller reads arr_used_udf once the dialog is accepted.
    accept();
}

void FormulaDialog::add_used_udf_to_list_(const QString& formula_text) {
    arr_used_udf.clear();
    static const QRegularExpression re(DataPrepC::UDF_FORMULA_REGEX);
    QRegularExpressionMatchIterator it = re.globalMatch(formula_text);
    while (it.hasNext()) {
        // The match includes the opening bracket, so "MY_FN(" is looked up as "my_fn".
        const QString name = it.next().captured(0).remove(QLatin1Char('(')).toLower();
        const QString code = DataPrepC::get_udf_code(name);
        // A name without stored code adds nothing, and a UDF called twice puts its code in the
        // list twice.
        if (!code.isEmpty()) arr_used_udf << code;
    }
}
