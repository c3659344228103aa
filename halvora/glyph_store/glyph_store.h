#pragma once
// Every icon of the interface, built from the compiled images under
// ":/rc/img/". The main window sets is_dark_mode and calls reset_icons() before
// anything reads an icon, and again after each desktop theme change; all of it
// happens on the GUI thread. The provider takes no lock.
#include <QIcon>
#include <optional>

#include "glyph_store/glyph_catalogue.h"
#include "halvoracore/base/err.h"

// An icon read before the first reset_icons().
HLV_EXCEPTION(IconsNotReadyError)

class GlyphStore;

// A field of the provider rebuilt by each reset_icons(). Reads like a QIcon
// (implicit conversion, ->) and throws IconsNotReadyError before the first
// reset.
class EagerIcon {
public:
    explicit EagerIcon(const char* name) : name_(name) {}
    EagerIcon(const EagerIcon&) = delete;
    EagerIcon& operator=(const EagerIcon&) = delete;

    const QIcon& get() const;
    operator QIcon() const { return get(); }
    const QIcon* operator->() const { return &get(); }

private:
    friend class GlyphStore;
    const char* name_;
    std::optional<QIcon> icon_;
};

class GlyphStore {
public:
    // Sets the flag and nothing else: safe before the QApplication exists.
    GlyphStore() = default;
    GlyphStore(const GlyphStore&) = delete;
    GlyphStore& operator=(const GlyphStore&) = delete;

    // Rebuilds the eager icons for the current is_dark_mode and empties every
    // cache. GUI thread only: throws RuntimeError on any other thread, since
    // readers there run unlocked.
    void reset_icons();

    // The lazily built icons; each throws IconsNotReadyError, naming its
    // cache, before the first reset_icons().
#define HALVORA_GLYPH_ACCESSOR(name, light, dark) QIcon name##_icon() const;
    HALVORA_LAZY_ICONS(HALVORA_GLYPH_ACCESSOR)
#undef HALVORA_GLYPH_ACCESSOR

    // True picks the dark-theme image of every theme-dependent icon at the
    // moment it is built.
    bool is_dark_mode = true;

#define HALVORA_GLYPH_FIELD(name, light, dark) EagerIcon name##_icon{#name "_icon"};
    HALVORA_EAGER_ICONS(HALVORA_GLYPH_FIELD)
#undef HALVORA_GLYPH_FIELD

private:
    // Absent (before the first reset) is one flag for all caches: a reset
    // brings them into being together.
    bool caches_exist_ = false;
#define HALVORA_GLYPH_CACHE(name, light, dark) mutable std::optional<QIcon> _##name##_icon;
    HALVORA_LAZY_ICONS(HALVORA_GLYPH_CACHE)
#undef HALVORA_GLYPH_CACHE
};

// The studio's one provider.
extern GlyphStore icons_glbl;
