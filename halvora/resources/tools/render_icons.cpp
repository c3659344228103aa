// Renders the studio's images from the image map: one PNG per row, drawn from
// an SVG of the Breeze icon theme or from one of our own drawings.
//
//   halvora_render_icons <image map> <icon theme root> <drawings dir> <out dir>
//
// Each image lands at <out dir>/rc/img/<path>. Any bad row, missing SVG or
// SVG that cannot be drawn fails the run, so a broken map breaks the build
// instead of shipping an empty picture.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QSvgRenderer>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>

namespace {

struct Row {
    int line = 0;
    QString path;
    QString source;  // theme:relative name
    int px = 0;
    QString ink;     // empty: keep the drawing's own colours
};

[[noreturn]] void fail(const QString& msg) {
    std::fprintf(stderr, "halvora_render_icons: %s\n", qPrintable(msg));
    std::exit(1);
}

QList<Row> read_map(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(QString("cannot read %1").arg(file));
    QList<Row> rows;
    QSet<QString> seen;
    QTextStream in(&f);
    int n = 0;
    bool header_seen = false;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        ++n;
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith('#'))
            continue;
        const QStringList cols = line.split('|');
        if (cols.size() != 5)
            fail(QString("%1:%2: expected 5 columns (path | icon | px | ink | note)").arg(file).arg(n));
        if (!header_seen) {  // the column titles
            header_seen = true;
            continue;
        }
        Row r;
        r.line = n;
        r.path = cols[0].trimmed();
        r.source = cols[1].trimmed();
        bool ok = false;
        r.px = cols[2].trimmed().toInt(&ok);
        const QString ink = cols[3].trimmed();
        if (ink != "-")
            r.ink = ink;
        const auto where = QString("%1:%2").arg(file).arg(n);
        if (!r.path.endsWith(".png") || r.path.startsWith('/') || r.path.contains(".."))
            fail(where + ": path must be a relative .png path below rc/img");
        if (!ok || r.px < 8 || r.px > 1024)
            fail(where + ": px must be a number between 8 and 1024");
        if (!r.ink.isEmpty() && !QRegularExpression("^#[0-9a-fA-F]{6}$").match(r.ink).hasMatch())
            fail(where + ": ink must be #rrggbb or -");
        if (seen.contains(r.path))
            fail(where + ": " + r.path + " is mapped twice");
        seen.insert(r.path);
        rows.append(r);
    }
    return rows;
}

QString svg_file(const Row& r, const QString& theme_root, const QString& drawings) {
    const int colon = r.source.indexOf(':');
    const QString kind = r.source.left(colon);
    const QString name = r.source.mid(colon + 1);
    if (colon <= 0 || name.isEmpty() || name.contains(".."))
        fail(QString("line %1: icon must be breeze:<name>, breeze-dark:<name> or own:<name>").arg(r.line));
    if (kind == "breeze" || kind == "breeze-dark")
        return theme_root + "/" + kind + "/" + name + ".svg";
    if (kind == "own")
        return drawings + "/" + name + ".svg";
    fail(QString("line %1: unknown icon source '%2'").arg(r.line).arg(kind));
}

// Monochrome Breeze icons (and our drawings) take their ink from the
// ColorScheme-Text rule; swapping its colour recolours the whole glyph.
QByteArray recolour(QByteArray svg, const Row& r) {
    if (r.ink.isEmpty())
        return svg;
    static const QRegularExpression rule(
        R"((\.ColorScheme-Text\s*\{[^}]*?color\s*:\s*)#[0-9a-fA-F]{3,6})");
    QString text = QString::fromUtf8(svg);
    if (!rule.match(text).hasMatch())
        fail(QString("line %1: %2 has no ColorScheme-Text colour to set the ink of").arg(r.line).arg(r.source));
    text.replace(rule, "\\1" + r.ink);
    return text.toUtf8();
}

void render(const Row& r, const QString& theme_root, const QString& drawings, const QString& out) {
    const QString src = svg_file(r, theme_root, drawings);
    QFile f(src);
    if (!f.open(QIODevice::ReadOnly))
        fail(QString("line %1: cannot read %2").arg(r.line).arg(src));
    QSvgRenderer svg(recolour(f.readAll(), r));
    if (!svg.isValid())
        fail(QString("line %1: %2 is not a drawable SVG").arg(r.line).arg(src));

    QImage img(r.px, r.px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Keep the aspect ratio and centre the drawing in the square.
        QSizeF box = svg.viewBoxF().size();
        if (box.isEmpty())
            box = svg.defaultSize();
        const QSizeF fit = box.scaled(r.px, r.px, Qt::KeepAspectRatio);
        svg.render(&p, QRectF(QPointF((r.px - fit.width()) / 2, (r.px - fit.height()) / 2), fit));
    }
    const QString dest = out + "/rc/img/" + r.path;
    QDir().mkpath(QFileInfo(dest).absolutePath());
    if (!img.save(dest, "PNG"))
        fail(QString("line %1: cannot write %2").arg(r.line).arg(dest));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        fail("usage: halvora_render_icons <image map> <icon theme root> <drawings dir> <out dir>");
    const auto rows = read_map(args[1]);
    for (const Row& r : rows)
        render(r, args[2], args[3], args[4]);
    return 0;
}
