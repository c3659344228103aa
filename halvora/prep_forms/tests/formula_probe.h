/*
 * Opens a formula dialog on a given frame and gives a test short ways to its widgets, functions
 * and parameter rows.
 */
#pragma once
// A Formula dialog over a frame for tests, light icons, and its functions
// tree picked by name.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <memory>

#include "glyph_store/glyph_store.h"
#include "prep_forms/formula_dialog.h"
#include "ui_formuladialog.h"

struct FormulaProbe {
    std::unique_ptr<FormulaDialog> d;
    explicit FormulaProbe(const halvoracore::DataFrameHandle& df) {
        // The icon set is global, so it must be ready before the dialog is built, and it stays
        // light after the probe is gone.
        icons_glbl.is_dark_mode = false;
        icons_glbl.reset_icons();
        d.reset(HLVDialog::create<FormulaDialog>(nullptr, nullptr, df));
    }
    Ui_FormulaDialog& ui() { return *d->ui; }
    QTreeWidget* tree() { return ui().functionsTreeWidget; }
    QTreeWidgetItem* item(const QString& name) {
        for (int i = 0; i < tree()->topLevelItemCount(); ++i)
            for (int j = 0; j < tree()->topLevelItem(i)->childCount(); ++j)
                if (tree()->topLevelItem(i)->child(j)->text(0) == name) return tree()->topLevelItem(i)->child(j);
        return nullptr;
    }
    void select(const QString& name) {
        QTreeWidgetItem* it = item(name);
        // A fatal assertion leaves only this function; the calling test goes on with the old
        // selection.
        ASSERT_TRUE(it) << name.toStdString();
        tree()->clearSelection();
        it->setSelected(true);
    }
    void set_param(int row, const QString& text) { d->arr_param_combo.at(row)->setCurrentText(text); }
};
