// The screen preview of a real X server, taken by the ostrel-probe program (the preview needs a GUI
// application, which this test binary is not) and checked with ImageMagick's identify. The first test uses
// the display of scripts/test-services.sh; the second starts an X server of its own, because it adds RandR
// monitors that other tests on the shared display would see.
#include "Kelderin/protocol/HostRecords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSize>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

namespace {

struct ToolRun {
    int exitCode = -1;
    QString output;
};

ToolRun run(const QString& program, const QStringList& arguments, const QString& display) {
    QProcess process;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");  // this binary runs offscreen; the probe must not
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())};
}

QString probe() { return QDir(QCoreApplication::applicationDirPath()).filePath("../Dunmere/ostrel-probe"); }

// The "display ID WxH" lines the probe prints, in its order.
std::vector<std::pair<std::uint32_t, QSize>> displays(const QString& output) {
    std::vector<std::pair<std::uint32_t, QSize>> out;
    static const QRegularExpression line(R"(^display (\d+) (\d+)x(\d+)$)", QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const auto match = it.next();
        out.push_back({match.captured(1).toUInt(), QSize(match.captured(2).toInt(), match.captured(3).toInt())});
    }
    return out;
}

// The colour of one pixel of an image file as ImageMagick reads it: "srgb(254,0,0)".
QString pixel(const QString& file, int x, int y, const QString& display) {
    return run("convert", {file, "-crop", QString("1x1+%1+%2").arg(x).arg(y), "-format", "%[pixel:p]", "info:"}, display)
        .output.trimmed();
}

bool reddish(const QString& colour) {
    static const QRegularExpression rgb(R"(^srgb\((\d+),(\d+),(\d+)\)$)");
    const auto match = rgb.match(colour);
    return match.hasMatch() && match.captured(1).toInt() > 200 && match.captured(2).toInt() < 60 &&
           match.captured(3).toInt() < 60;
}

// Takes a preview with the probe; returns what identify says of it ("JPEG 360 225") and checks its size.
// keepAs: where to leave the JPEG for a closer look.
QString previewOf(const QString& display, std::optional<std::uint32_t> id, QString* probeOutput = nullptr,
                  const QString& keepAs = {}) {
    QTemporaryDir folder;
    const QString file = keepAs.isEmpty() ? folder.filePath("preview.jpg") : keepAs;
    QStringList arguments{"preview", file};
    if (id) arguments << QString::number(*id);
    const ToolRun taken = run(probe(), arguments, display);
    if (probeOutput) *probeOutput = taken.output;
    EXPECT_EQ(taken.exitCode, 0) << taken.output.toStdString();
    EXPECT_LE(QFileInfo(file).size(), qint64(kelderin::MacPreview::maxBytes));
    return run("identify", {"-format", "%m %w %h", file}, display).output.trimmed();
}

// An X server of the test's own, with monitors it may change freely.
class PrivateXServer {
public:
    PrivateXServer() {
        server_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1040x800x24", "-nolisten", "tcp", "-noreset"});
        if (!server_.waitForStarted(10000)) return;
        while (display_.isEmpty() && server_.waitForReadyRead(15000)) {
            const QByteArray line = server_.readLine().trimmed();
            if (!line.isEmpty()) display_ = ":" + QString::fromLatin1(line);
        }
    }
    ~PrivateXServer() {
        server_.terminate();
        if (!server_.waitForFinished(5000)) server_.kill();
        server_.waitForFinished();
    }
    const QString& display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

}  // namespace

TEST(ScreenPreviewX11, PreviewOfTheTestDisplayIsA360WideJpegWithinTheLimit) {
    const QString display = qEnvironmentVariable("DISPLAY");
    ASSERT_FALSE(display.isEmpty()) << "no X display: start scripts/test-services.sh";
    ASSERT_TRUE(QFileInfo(probe()).isExecutable()) << "build ostrel-probe first: " << probe().toStdString();

    QString output;
    const QString identified = previewOf(display, std::nullopt, &output);
    const auto listed = displays(output);
    ASSERT_FALSE(listed.empty()) << output.toStdString();
    const QSize main = listed.front().second;
    EXPECT_EQ(identified, QString("JPEG 360 %1").arg(std::max(1, main.height() * 360 / main.width())));
}

TEST(ScreenPreviewX11, EachRandRMonitorIsADisplayNamedByItsMonitorAtom) {
    ASSERT_TRUE(QFileInfo(probe()).isExecutable()) << "build ostrel-probe first: " << probe().toStdString();
    PrivateXServer server;
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
    // Two monitors side by side on the 1040 × 800 screen, whose own monitor stays listed beside them.
    for (const QStringList& monitor : {QStringList{"--setmonitor", "OSTREL-LEFT", "640/1x800/1+0+0", "none"},
                                       QStringList{"--setmonitor", "OSTREL-RIGHT", "400/1x800/1+640+0", "none"}}) {
        const ToolRun added = run("xrandr", monitor, server.display());
        ASSERT_EQ(added.exitCode, 0) << added.output.toStdString();
    }
    // The atoms the X server gives the monitor names, as `xlsatoms` lists them.
    std::map<QString, std::uint32_t> atoms;
    for (const QString name : {"OSTREL-LEFT", "OSTREL-RIGHT"}) {
        const ToolRun listed = run("xlsatoms", {"-name", name}, server.display());
        atoms[name] = listed.output.section('\t', 0, 0).trimmed().toUInt();
        ASSERT_NE(atoms[name], 0u) << listed.output.toStdString();
    }

    // A red picture shown on the right monitor alone, by ImageMagick's own X client.
    QTemporaryDir scratch;
    const QString red = scratch.filePath("red.png"), right = scratch.filePath("right.jpg"),
                  left = scratch.filePath("left.jpg");
    ASSERT_EQ(run("convert", {"-size", "400x800", "xc:red", red}, server.display()).exitCode, 0);
    QProcess viewer;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", server.display());
    viewer.setProcessEnvironment(environment);
    viewer.start("display", {"-geometry", "+640+0", red});
    ASSERT_TRUE(viewer.waitForStarted(10000)) << "ImageMagick's display did not start";

    QString output;
    // The window shows once the X client has drawn it: take previews until it does.
    for (int attempt = 0; attempt < 20 && !reddish(pixel(right, 180, 360, server.display())); ++attempt)
        EXPECT_EQ(previewOf(server.display(), atoms["OSTREL-RIGHT"], &output, right), "JPEG 360 720");
    EXPECT_TRUE(reddish(pixel(right, 180, 360, server.display()))) << pixel(right, 180, 360, server.display()).toStdString();
    EXPECT_EQ(previewOf(server.display(), atoms["OSTREL-LEFT"], nullptr, left), "JPEG 360 450");
    EXPECT_FALSE(reddish(pixel(left, 180, 225, server.display())));
    viewer.kill();
    viewer.waitForFinished();

    const auto listed = displays(output);
    ASSERT_EQ(listed.size(), 3u) << output.toStdString();
    std::map<std::uint32_t, QSize> sizes(listed.begin(), listed.end());
    EXPECT_EQ(sizes[atoms["OSTREL-LEFT"]], QSize(640, 800));
    EXPECT_EQ(sizes[atoms["OSTREL-RIGHT"]], QSize(400, 800));

    // An id no monitor has: the first display in the list, the main one.
    const QSize first = listed.front().second;
    EXPECT_EQ(previewOf(server.display(), 4000000000u),
              QString("JPEG 360 %1").arg(first.height() * 360 / first.width()));
}
