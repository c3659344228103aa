/*
 * Builds the icons and hands them out, with both catalogue lists expanded into code here.
 * reset_icons() has to run first: it rebuilds the eager fields, empties the lazy caches and
 * finally sets caches_exist_. After that EagerIcon::get() returns the stored icon, while a lazy
 * accessor returns its cache or fills it through build_lazy(). Reads before the first reset end in
 * not_ready().
 */
#include "glyph_store/glyph_store.h"

#include <QCoreApplication>
#include <QSize>
#include <QThread>

GlyphStore icons_glbl;

namespace {

[[noreturn]] void not_ready(const char* member) {
    throw IconsNotReadyError(QString("GlyphStore has no %1 yet: reset_icons() must run before any icon is read")
                                 .arg(QLatin1String(member)));
}

void add_image(QIcon& icon, const char* path) {
    icon.addFile(QLatin1String(path), QSize(), QIcon::Normal, QIcon::Off);
}

QIcon& build_lazy(std::optional<QIcon>& cache, bool dark, const char* light, const char* dark_path) {
    // Stored before the image is added: a failing addFile leaves an icon
    // without an image in the cache, not a half-built retry loop.
    cache.emplace();
    add_image(*cache, dark ? dark_path : light);
    return *cache;
}

}  // namespace

const QIcon& EagerIcon::get() const {
    if (!icon_)
        not_ready(name_);
    return *icon_;
}

// Checks the thread before touching an icon, so a refused call leaves everything as it was.
// Without an application object there is no thread to compare with and the reset goes ahead.
void GlyphStore::reset_icons() {
    const auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        throw halvoracore::RuntimeError(
            "GlyphStore.reset_icons() called off the GUI thread; hand the theme change to the GUI thread");

    // Already has its image from the path, so the address test in the macro below skips it.
    halvora_icon.icon_.emplace(QStringLiteral(":/rc/img/halvora.png"));
    // The flag is read anew for each icon, at its turn.
#define HALVORA_GLYPH_RESET(name, light, dark)                                           \
    if (&name##_icon != &halvora_icon) {                                                 \
        name##_icon.icon_.emplace();                                                     \
        add_image(*name##_icon.icon_, is_dark_mode ? ":/rc/img/" dark : ":/rc/img/" light); \
    }
    HALVORA_EAGER_ICONS(HALVORA_GLYPH_RESET)
#undef HALVORA_GLYPH_RESET

#define HALVORA_GLYPH_EMPTY(name, light, dark) _##name##_icon.reset();
    HALVORA_LAZY_ICONS(HALVORA_GLYPH_EMPTY)
#undef HALVORA_GLYPH_EMPTY
    caches_exist_ = true;
}

// The flag is tested before the cache because an empty cache alone could also mean an icon not
// read since the last reset.
#define HALVORA_GLYPH_DEFINE(name, light, dark)                                              \
    QIcon GlyphStore::name##_icon() const {                                                  \
        if (!caches_exist_)                                                                  \
            not_ready("_" #name "_icon");                                                    \
        if (_##name##_icon)                                                                  \
            return *_##name##_icon;                                                          \
        return build_lazy(_##name##_icon, is_dark_mode, ":/rc/img/" light, ":/rc/img/" dark); \
    }
HALVORA_LAZY_ICONS(HALVORA_GLYPH_DEFINE)
#undef HALVORA_GLYPH_DEFINE
