#pragma once
// The UDF editor's one namespace in the embedded runtime: it lives as long as
// the process, and every test run and save executes the editor's code in it,
// so a test call may use what an earlier run defined. Every run is bounded by
// the core's UDF test time limit and can be stopped from another thread.
// Callers hold no GIL; each function takes it.
#include <QString>
#include <QVariant>

namespace udf_namespace {

// Executes code as statements in the namespace (its globals and locals).
// A failure raises as the user's error, its text ending "(<function>, line N)".
void exec_code(const QString& code, double time_limit_sec);

// The text form (str) of the test call's value: one expression over the
// namespace, with the locals self, test_code, udf_code and udf_err. Errors
// raise as exec_code's do.
QString eval_test(const QString& test_code, const QString& udf_code, const QString& udf_err,
                   double time_limit_sec);

// Makes the namespace; on the GUI thread, before any worker runs code in it.
void prepare();

}  // namespace udf_namespace
