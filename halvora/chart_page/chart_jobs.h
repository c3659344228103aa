#pragma once
// Jobs that use a chart's figure after it was drawn: a new view rendered, the
// figure saved to a file. Both run off the GUI thread.
#include <memory>
#include <optional>

#include "chart_page/chart_figure.h"
#include "common_widgets/hlv_thread.h"

class ChartRenderThread : public HLVThread {
    Q_OBJECT
public:
    ChartRenderThread(QObject* parent, RuntimeContext* runtime_context, std::shared_ptr<ChartFigure> figure,
                      QSize size, std::optional<ChartView> view, FinishHandler on_finished = {},
                      const QString& error_msg = QString());
    std::shared_ptr<ChartFigure> figure;
    QSize size;
    std::optional<ChartView> view;
    ChartImage image;

protected:
    void _run() override;
};

class ChartSaveThread : public HLVThread {
    Q_OBJECT
public:
    ChartSaveThread(QObject* parent, RuntimeContext* runtime_context, std::shared_ptr<ChartFigure> figure,
                    const QString& path, const QString& format, FinishHandler on_finished = {},
                    const QString& success_msg = QString(), const QString& error_msg = QString());
    std::shared_ptr<ChartFigure> figure;
    QString path;
    QString format;

protected:
    void _run() override;
};
