#include "halvoracore/settings/desktop_keyring.h"

#include <libsecret/secret.h>

#include <QByteArray>

namespace halvoracore {
namespace desktop_keyring {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"io.halvora.CredentialStore",
                                   SECRET_SCHEMA_NONE,
                                   {{"home", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

struct Wait {
    GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
    static_cast<Wait*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

// Asynchronous libsecret calls on a main context of this thread's own, each
// waited for until one shared deadline; past it the call is cancelled.
class Bounded {
public:
    explicit Bounded(int wait_ms)
        : ctx_(g_main_context_new()),
          cancel_(g_cancellable_new()),
          deadline_(g_get_monotonic_time() + gint64(wait_ms) * 1000) {
        g_main_context_push_thread_default(ctx_);
    }
    ~Bounded() {
        g_main_context_pop_thread_default(ctx_);
        // An abandoned call may still hold the context: both stay.
        if (!abandoned_) g_main_context_unref(ctx_);
        g_object_unref(cancel_);
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

    // start(cancellable, callback, data) begins the call; its result (the
    // caller's to unref), or null when the time ran out.
    template <class Start>
    GAsyncResult* call(Start&& start) {
        if (abandoned_) return nullptr;
        auto* w = new Wait;
        start(cancel_, &on_ready, w);
        if (!run_until_(w, deadline_)) {
            g_cancellable_cancel(cancel_);
            // A cancelled D-Bus call ends at once; give it a moment to say so.
            if (!run_until_(w, g_get_monotonic_time() + 250 * 1000)) {
                abandoned_ = true;  // its callback may still come: w stays
                return nullptr;
            }
            g_object_unref(w->result);
            delete w;
            return nullptr;
        }
        GAsyncResult* r = w->result;
        delete w;
        return r;
    }

private:
    bool run_until_(Wait* w, gint64 until) {
        while (!w->result) {
            const gint64 left = until - g_get_monotonic_time();
            if (left <= 0) return false;
            GSource* t = g_timeout_source_new(guint(left / 1000 + 1));
            g_source_set_callback(t, &wake, nullptr, nullptr);
            g_source_attach(t, ctx_);
            g_main_context_iteration(ctx_, TRUE);
            g_source_destroy(t);
            g_source_unref(t);
        }
        return true;
    }

    GMainContext* ctx_;
    GCancellable* cancel_;
    gint64 deadline_;
    bool abandoned_ = false;
};

Answer done() {
    Answer a;
    a.answered = true;
    return a;
}

Answer no_answer(int wait_ms) {
    Answer a;
    a.why = QStringLiteral("the desktop keyring did not answer within %1 ms").arg(wait_ms);
    a.timed_out = true;
    return a;
}

// A failure of the bus or of the service's peer: the daemon went away (or
// was restarted, and the connection still names the one that went).
bool peer_gone(const GError* err) {
    return err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
}

Answer failed(GError* err, const QString& fallback) {
    Answer a;
    a.why = err && err->message ? QString::fromUtf8(err->message) : fallback;
    a.gone = peer_gone(err);
    if (err) g_error_free(err);
    return a;
}

// The Secret Service with a session open for secrets, or null with an
// Answer saying why.
SecretService* service_of(Bounded& b, int wait_ms, Answer* why) {
    GAsyncResult* r = b.call([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
    });
    if (!r) {
        *why = no_answer(wait_ms);
        return nullptr;
    }
    GError* err = nullptr;
    SecretService* service = secret_service_get_finish(r, &err);
    g_object_unref(r);
    if (!service) *why = failed(err, QStringLiteral("no Secret Service"));
    return service;
}

// The default collection, or why there is none to use; null collection
// with an Answer saying why.
SecretCollection* default_collection(Bounded& b, int wait_ms, Answer* why) {
    SecretService* service = service_of(b, wait_ms, why);
    if (!service) return nullptr;
    GAsyncResult* r = b.call([service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
    });
    g_object_unref(service);
    if (!r) {
        *why = no_answer(wait_ms);
        return nullptr;
    }
    GError* err = nullptr;
    SecretCollection* collection = secret_collection_for_alias_finish(r, &err);
    g_object_unref(r);
    if (!collection) *why = failed(err, QStringLiteral("the desktop keyring has no default collection"));
    return collection;
}

Answer locked_answer() {
    Answer a = failed(nullptr, QStringLiteral("the desktop keyring is locked"));
    a.locked = true;
    return a;
}

// The default collection when it is there and open (the caller's to unref);
// a locked one would ask for its password in a prompt that may never come,
// so it is refused at once, saying so.
SecretCollection* open_default(Bounded& b, int wait_ms, Answer* why) {
    SecretCollection* collection = default_collection(b, wait_ms, why);
    if (!collection) return nullptr;
    if (!secret_collection_get_locked(collection)) return collection;
    g_object_unref(collection);
    *why = locked_answer();
    return nullptr;
}

Answer unlocked(Bounded& b, int wait_ms) {
    Answer why;
    SecretCollection* collection = open_default(b, wait_ms, &why);
    if (!collection) return why;
    g_object_unref(collection);
    return done();
}

// The home's item, in whichever collection holds it (the user may have
// moved it, or the default collection changed since it was made), so that
// what is read is what is written back; its secret loaded. Answered with no
// item when there is none yet; several (two made side by side before):
// the first open one. One that is there but locked is refused, never taken
// for an empty store.
Answer find_item(Bounded& b, int wait_ms, const QByteArray& home, SecretItem** found) {
    *found = nullptr;
    Answer why;
    SecretService* service = service_of(b, wait_ms, &why);
    if (!service) return why;
    GHashTable* attributes = secret_attributes_build(schema(), "home", home.constData(), nullptr);
    GAsyncResult* r = b.call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_search(service, schema(), attributes,
                              SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, cb, d);
    });
    g_hash_table_unref(attributes);
    if (!r) {
        g_object_unref(service);
        return no_answer(wait_ms);
    }
    GError* err = nullptr;
    GList* items = secret_service_search_finish(service, r, &err);
    g_object_unref(r);
    g_object_unref(service);
    if (err) return failed(err, QString());
    bool locked = false;
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item))
            locked = true;
        else if (!*found)
            *found = SECRET_ITEM(g_object_ref(item));
    }
    g_list_free_full(items, g_object_unref);
    if (!*found && locked) return locked_answer();
    return done();
}

// A call that failed because the peer went is made once more on a fresh
// connection: libsecret keeps its service (bus name and session) for the
// process, so a restarted daemon would never be asked otherwise.
template <class Call>
Answer reconnecting(Call&& call) {
    Answer a = call();
    if (a.answered || !a.gone) return a;
    secret_service_disconnect();
    return call();
}


}  // namespace

Answer probe(int wait_ms) {
    return reconnecting([wait_ms] {
        Bounded b(wait_ms);
        return unlocked(b, wait_ms);
    });
}

Answer lookup(const QString& home, int wait_ms) {
    const QByteArray h = home.toUtf8();
    return reconnecting([&] {
        Bounded b(wait_ms);
        SecretItem* item = nullptr;
        if (Answer found = find_item(b, wait_ms, h, &item); !found.answered) return found;
        Answer a = done();
        if (!item) return a;
        SecretValue* value = secret_item_get_secret(item);
        g_object_unref(item);
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        if (text) a.value = QString::fromUtf8(text);
        if (value) secret_value_unref(value);
        if (!text) return failed(nullptr, QStringLiteral("the desktop keyring gave the item without its text"));
        return a;
    });
}

Answer store(const QString& home, const QString& text, int wait_ms) {
    const QByteArray h = home.toUtf8();
    const QByteArray label = ("halvora credentials (" + home + ")").toUtf8();
    const QByteArray secret = text.toUtf8();
    return reconnecting([&] {
        Bounded b(wait_ms);
        SecretItem* item = nullptr;
        if (Answer found = find_item(b, wait_ms, h, &item); !found.answered) return found;
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
        GError* err = nullptr;
        bool ok = false;
        if (item) {
            GAsyncResult* r = b.call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_set_secret(item, value, c, cb, d);
            });
            if (r) {
                ok = secret_item_set_secret_finish(item, r, &err);
                g_object_unref(r);
            }
            g_object_unref(item);
            secret_value_unref(value);
            if (!r) return no_answer(wait_ms);
        } else {
            Answer why;
            SecretCollection* collection = open_default(b, wait_ms, &why);
            if (!collection) {
                secret_value_unref(value);
                return why;
            }
            GHashTable* attributes = secret_attributes_build(schema(), "home", h.constData(), nullptr);
            GAsyncResult* r = b.call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_item_create(collection, schema(), attributes, label.constData(), value,
                                   SECRET_ITEM_CREATE_REPLACE, c, cb, d);
            });
            g_hash_table_unref(attributes);
            g_object_unref(collection);
            secret_value_unref(value);
            if (!r) return no_answer(wait_ms);
            SecretItem* made = secret_item_create_finish(r, &err);
            g_object_unref(r);
            ok = made != nullptr;
            if (made) g_object_unref(made);
        }
        if (!ok) return failed(err, QStringLiteral("the desktop keyring refused the item"));
        return done();
    });
}

Answer clear(const QString& home, int wait_ms) {
    const QByteArray h = home.toUtf8();
    return reconnecting([&] {
        Bounded b(wait_ms);
        GAsyncResult* r = b.call([&h](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_clear(schema(), c, cb, d, "home", h.constData(), nullptr);
        });
        if (!r) return no_answer(wait_ms);
        GError* err = nullptr;
        secret_password_clear_finish(r, &err);  // false with no error: nothing was there
        g_object_unref(r);
        if (err) return failed(err, QString());
        return done();
    });
}

}  // namespace desktop_keyring
}  // namespace halvoracore
