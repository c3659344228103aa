#pragma once
// Draws the layers of one chart onto its axes on a worker thread, then renders
// the figure into an image for the chart tab to show.
#include <QList>
#include <QPair>
#include <QString>
#include <memory>

#include <halvoracore/pybridge/df_handle.h>
#include <halvoracore/base/util.h>

#include "chart_page/chart_figure.h"
#include "common_widgets/hlv_thread.h"
#include "prep_forms/graph_dialog.h"

// One typed plotting argument; whole numbers of any size are kept as the
// double they read as and handed over as Python integers.
struct GraphValue {
    enum Kind { Bool, Int, Real, Text } kind = Text;
    bool flag = false;
    double number = 0;
    QString text;
    bool operator==(const GraphValue& o) const {
        return kind == o.kind && flag == o.flag && number == o.number && text == o.text;
    }
};
// Insertion-ordered: name (lower case) to value.
using GraphParamDict = QList<QPair<QString, GraphValue>>;

class GraphDrawerThread : public HLVThread {
    Q_OBJECT
public:
    GraphDrawerThread(QObject* parent, RuntimeContext* runtime_context, halvoracore::DataFrameHandle df,
                      std::shared_ptr<ChartFigure> figure, bool display_legend, const QList<GraphLayer>& layer_struct,
                      FinishHandler on_finished = {}, const QString& success_msg = QString(),
                      const QString& error_msg = QString());

    // The feature pairs of a layer from dict_start_index on, typed, then the
    // layer's zorder and alpha unless the pairs gave them.
    static GraphParamDict _create_graph_dict(const GraphLayer& arr_params, int dict_start_index, int zorder,
                                             double alpha);
    static GraphValue convert_value(const QString& lowered);

    halvoracore::DataFrameHandle df;
    std::shared_ptr<ChartFigure> figure;
    bool display_legend;
    QList<GraphLayer> layer_struct;
    halvoracore::HLVTimer timer;
    // Set when every layer was drawn; shown by the page on the GUI thread.
    ChartImage image;

protected:
    void _run() override;
    // Caller holds the figure's lock and the GIL.
    void _draw_graph_layers();
};
