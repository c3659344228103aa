#pragma once
// The studio's own page deck in a bare main window, for benchmarks that
// drive worksheets through their tabs and jobs. Only for benchmarks that
// link page_deck.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_window.h"
#include "page_deck/page_deck.h"
#include "runtime_context/runtime_context.h"

namespace bench_studio {

struct Studio {
    bench_window::Window win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<PageDeck> deck;
};

// Runs the benchmarks with *current pointing at a shown studio, then closes
// every tab and takes the studio down before the interpreter stops.
inline void run_benchmarks(Studio*& current) {
    Studio studio;
    studio.win.resize(1400, 900);
    studio.ctx = std::make_unique<RuntimeContext>(&studio.win);
    studio.deck = std::make_unique<PageDeck>(studio.ctx.get());
    studio.win.deck = studio.deck.get();
    studio.win.show();
    current = &studio;
    benchmark::RunSpecifiedBenchmarks();
    studio.deck->close_all_tabs();
    studio.win.deck = nullptr;
    studio.deck.reset();
    studio.ctx.reset();
    current = nullptr;
}

}  // namespace bench_studio
