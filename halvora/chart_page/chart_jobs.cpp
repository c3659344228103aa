/*
 * Runs a chart's render and its export to a file as background jobs. Each job shares ownership of
 * the figure, so the figure lives on even if the tab that started the job lets go of it.
 */
#include "chart_page/chart_jobs.h"

ChartRenderThread::ChartRenderThread(QObject* parent, RuntimeContext* runtime_context,
                                     std::shared_ptr<ChartFigure> figure, QSize size, std::optional<ChartView> view,
                                     FinishHandler on_finished, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), QString(), error_msg),
      figure(std::move(figure)),
      size(size),
      view(view) {}

// The result stays on the job, so the job has to live until its finish handler has read the image.
void ChartRenderThread::_run() { image = figure->render(size, view); }

ChartSaveThread::ChartSaveThread(QObject* parent, RuntimeContext* runtime_context,
                                 std::shared_ptr<ChartFigure> figure, const QString& path, const QString& format,
                                 FinishHandler on_finished, const QString& success_msg, const QString& error_msg)
    : HLVThread(parent, runtime_context, std::move(on_finished), success_msg, error_msg),
      figure(std::move(figure)),
      path(path),
      format(format) {}

void ChartSaveThread::_run() { figure->save(path, format); }
