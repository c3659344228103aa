/*
 * Builds two windows of input fields and hands what they hold to the callback each was given;
 * neither touches the chart itself. The subplot window gathers its six spin boxes through params()
 * whenever one changes and passes them on if changed_() finds them usable, while the axes window
 * reads its fields only when applied. Both remember the values they were opened with, one for
 * Reset, the other as the fallback for limits that do not parse.
 */
#include "chart_page/chart_tool_dialogs.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QDoubleValidator>
#include <QLocale>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include <halvoracore/base/err.h>

#include "shared/double_text.h"

using halvoracore::run_guarded;

namespace {

// The decimals must be set before the value, since a spin box rounds to them: with the default
// two, 0.125 could not be held. Values outside 0 to 1 are clamped to the range.
QDoubleSpinBox* fraction_box(QWidget* parent, const QString& name, double value) {
    auto* b = new QDoubleSpinBox(parent);
    b->setObjectName(name);
    b->setRange(0.0, 1.0);
    b->setDecimals(3);
    b->setSingleStep(0.01);
    b->setValue(value);
    return b;
}

// Limits as the axis holds them: numbers, dates as days, categories as
// positions, written so an untouched one reads back unchanged.
QLineEdit* limit_edit(QWidget* parent, const QString& name, double value) {
    auto* e = new QLineEdit(DoubleText::shortest(value, DoubleText::Layout::PythonRepr, DoubleText::Whole::AsIs), parent);
    e->setObjectName(name);
    // The C locale keeps the point as decimal sign whatever the system language, in step with how
    // limit_of() parses the text.
    auto* v = new QDoubleValidator(e);
    v->setLocale(QLocale::c());
    e->setValidator(v);
    return e;
}

// The validator lets unfinished text such as "-" or "1e" stand in the field, so parsing can still
// fail here. The fallback then applies, as it does for inf and nan.
double limit_of(const QLineEdit* e, double fallback) {
    bool ok = false;
    const double v = QLocale::c().toDouble(e->text().trimmed(), &ok);
    return ok && std::isfinite(v) ? v : fallback;
}

QComboBox* scale_combo(QWidget* parent, const QString& name, const QString& scale) {
    auto* c = new QComboBox(parent);
    c->setObjectName(name);
    c->addItems({QStringLiteral("linear"), QStringLiteral("log")});
    // a scale of its own (symlog, logit) stays offered as it is
    if (c->findText(scale) < 0) c->addItem(scale);
    // A combo box that is not editable ignores a text missing from its list, so the scale has to
    // be listed by now.
    c->setCurrentText(scale);
    return c;
}

}  // namespace

ChartSubplotsDialog::ChartSubplotsDialog(QWidget* parent, const ChartSubplotParams& current,
                                         std::function<void(const ChartSubplotParams&)> on_change)
    : QDialog(parent), initial_(current), on_change_(std::move(on_change)) {
    setObjectName(QStringLiteral("chart_subplots_dialog"));
    setWindowTitle(QStringLiteral("Subplot configuration tool"));
    auto* form = new QFormLayout();
    const struct {
        const char* name;
        const char* label;
        double value;
    } rows[] = {{"top", "top", current.top},       {"bottom", "bottom", current.bottom},
                {"left", "left", current.left},    {"right", "right", current.right},
                {"hspace", "hspace", current.hspace}, {"wspace", "wspace", current.wspace}};
    for (const auto& r : rows) {
        QDoubleSpinBox* b = fraction_box(this, QString::fromLatin1(r.name), r.value);
        form->addRow(QString::fromLatin1(r.label), b);
        boxes_ << b;
        // Connected after fraction_box() has set the value, so filling the window does not call
        // on_change_.
        connect(b, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                [this](double) { run_guarded([this] { changed_(); }); });
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Reset | QDialogButtonBox::Close, this);
    // Reset has neither an accept nor a reject role, so its click is connected directly; Close
    // arrives through rejected().
    connect(buttons->button(QDialogButtonBox::Reset), &QPushButton::clicked, this,
            [this] { run_guarded([this] { reset(); }); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// Finds a box by the object name given in the constructor's table. Another name gives null, which
// params() does not check for, so the names there must stay in step with the table.
QDoubleSpinBox* ChartSubplotsDialog::box(const QString& name) const { return findChild<QDoubleSpinBox*>(name); }

// The values go in by position (left, bottom, right, top, wspace, hspace), which is not the order
// of the rows on screen.
ChartSubplotParams ChartSubplotsDialog::params() const {
    return ChartSubplotParams{box("left")->value(),  box("bottom")->value(), box("right")->value(),
                              box("top")->value(),   box("wspace")->value(), box("hspace")->value()};
}

void ChartSubplotsDialog::reset() {
    for (QDoubleSpinBox* b : boxes_) {
        // Without the block each setValue() would run changed_() on a mix of old and restored
        // values, one callback per box. The single call after the loop passes the whole layout on.
        const QSignalBlocker block(b);
        const QString n = b->objectName();
        b->setValue(n == "left"     ? initial_.left
                    : n == "bottom" ? initial_.bottom
                    : n == "right"  ? initial_.right
                    : n == "top"    ? initial_.top
                    : n == "wspace" ? initial_.wspace
                                    : initial_.hspace);
    }
    changed_();
}

void ChartSubplotsDialog::changed_() {
    const ChartSubplotParams p = params();
    // With left and right both at 0.9 nothing is passed on: the boxes keep the values and the last
    // accepted layout stands. The next change that restores the order sends all six values
    // together.
    if (p.left >= p.right || p.bottom >= p.top) return;
    if (on_change_) on_change_(p);
}

ChartAxesDialog::ChartAxesDialog(QWidget* parent, const ChartImage& current,
                                 std::function<void(const ChartView&, const ChartAxesSettings&)> on_apply)
    : QDialog(parent), current_{current.x0, current.x1, current.y0, current.y1}, on_apply_(std::move(on_apply)) {
    setObjectName(QStringLiteral("chart_axes_dialog"));
    setWindowTitle(QStringLiteral("Figure options"));
    title_edit = new QLineEdit(current.axes.title, this);
    title_edit->setObjectName(QStringLiteral("title"));
    auto* top = new QFormLayout();
    top->addRow(QStringLiteral("Title"), title_edit);
    // Takes the member pointers by reference, so one lambda fills the fields of both axes. The
    // name also prefixes the object names: "x" gives x_min, x_max, x_label and x_scale.
    auto axis_group = [this](const QString& name, double low, double high, const QString& label, const QString& scale,
                             QLineEdit*& min_box, QLineEdit*& max_box, QLineEdit*& label_edit,
                             QComboBox*& scale_box) {
        auto* g = new QGroupBox(name.toUpper() + QStringLiteral("-Axis"), this);
        auto* f = new QFormLayout(g);
        min_box = limit_edit(g, name + QStringLiteral("_min"), low);
        max_box = limit_edit(g, name + QStringLiteral("_max"), high);
        label_edit = new QLineEdit(label, g);
        label_edit->setObjectName(name + QStringLiteral("_label"));
        scale_box = scale_combo(g, name + QStringLiteral("_scale"), scale);
        f->addRow(QStringLiteral("Min"), min_box);
        f->addRow(QStringLiteral("Max"), max_box);
        f->addRow(QStringLiteral("Label"), label_edit);
        f->addRow(QStringLiteral("Scale"), scale_box);
        return g;
    };
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(axis_group(QStringLiteral("x"), current.x0, current.x1, current.axes.x_label,
                                 current.axes.x_scale, x_min, x_max, x_label, x_scale));
    layout->addWidget(axis_group(QStringLiteral("y"), current.y0, current.y1, current.axes.y_label,
                                 current.axes.y_scale, y_min, y_max, y_label, y_scale));
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel, this);
    connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
            [this] { run_guarded([this] { apply(); }); });
    // close() comes after apply() inside the same guard, so an exception from apply() leaves the
    // window open with its entries.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        run_guarded([this] {
            apply();
            close();
        });
    });
    // Cancel only closes the window; settings already sent with Apply stay in force.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
}

// The fallbacks date from the opening, not from the last Apply: opened at x from 0 to 10, with 2
// applied as Min and the field then cleared, Min is 0 again.
ChartView ChartAxesDialog::view() const {
    return ChartView{limit_of(x_min, current_.x0), limit_of(x_max, current_.x1), limit_of(y_min, current_.y0),
                     limit_of(y_max, current_.y1)};
}

ChartAxesSettings ChartAxesDialog::settings() const {
    ChartAxesSettings s;
    s.title = title_edit->text();
    s.x_label = x_label->text();
    s.y_label = y_label->text();
    s.x_scale = x_scale->currentText();
    s.y_scale = y_scale->currentText();
    return s;
}

void ChartAxesDialog::apply() {
    if (on_apply_) on_apply_(view(), settings());
}
