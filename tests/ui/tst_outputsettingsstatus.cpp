// The output settings panel showing the status words of a real output: the
// program published to a local nginx-rtmp, the pipeline's status reports
// forwarded to the panel the way the main window forwards them.

#include "show/framepipeline.h"
#include "show/previewaudio.h"
#include "engine/previewaudiomixer.h"
#include "output/streamtarget.h"
#include "support/nginxrtmp.h"
#include "support/outputsettingswidgettestaccess.h"
#include "support/programfeed.h"
#include "support/pulseserver.h"
#include "support/testsupport.h"
#include "ui/outputsettingswidget.h"
#include "ui/common/uitheme.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>

// Publishes the program of a generated clip through a FramePipeline to a local nginx-rtmp server
// on a free port, and checks the words and styles the output settings panel shows for that
// destination row. The pipeline's programStreamStatusChanged signal drives the panel's
// setStreamStatus, the same route the main window uses. A second handler on the same signal
// records each new text and style of the row's label. The case walks the row through Connecting,
// Online, Retrying once the server is stopped, and Stopped once the outputs stop, then checks that
// row 0 stayed Idle.
class TestOutputSettingsStatus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs once after every test function, so the sound server lives for the whole case.
    void cleanupTestCase() { m_pulse.stop(); }
    void statusOfAPublishedStream();

private:
    // Sound server shared by all test functions: started in initTestCase, stopped in
    // cleanupTestCase.
    testsupport::PulseServer m_pulse;
};

void TestOutputSettingsStatus::initTestCase()
{
    initQuorbelResources();
    // The mixer's audio clock needs a sound device that takes audio.
    QVERIFY2(m_pulse.start(), qPrintable(m_pulse.errorString()));
}

void TestOutputSettingsStatus::statusOfAPublishedStream()
{
    const QString clip = testsupport::clipWithAudio(10, 640, 360, 30);
    // An empty path means the support code could not produce the clip, so nothing below could run.
    QVERIFY(!clip.isEmpty());
    QTemporaryDir dir;
    const quint16 port = testsupport::freeTcpPort();
    testsupport::PeerProcess server;
    // The server listens on the free port and keeps its files under the temporary folder, which is
    // removed when dir goes out of scope.
    QVERIFY2(testsupport::startNginxRtmp(server, dir.filePath("rtmp"), {port, 0}), qPrintable(server.errorString()));

    OutputSettingsWidget panel;
    // Row 1 rather than 0 is watched, so that row 0 can show at the end that reports for one row
    // leave the others alone.
    const int row = 1;
    QLabel* label = OutputSettingsWidgetTestAccess(panel).status(row);
    // What the operator reads after each report, in order.
    QStringList shown;
    QStringList styles;

    FramePipeline pipeline;
    // This connection is made before the recording lambda, and Qt calls slots in connection order,
    // so the label already holds the new word when the lambda reads it.
    QObject::connect(&pipeline, &FramePipeline::programStreamStatusChanged, &panel,
                     &OutputSettingsWidget::setStreamStatus);
    QObject::connect(&pipeline, &FramePipeline::programStreamStatusChanged, &panel, [&](int index, const QString&) {
        // Reports for other rows are ignored, and repeated reports that leave the text unchanged
        // add nothing, so shown holds each distinct state once, in order.
        if (index == row && (shown.isEmpty() || shown.last() != label->text())) {
            shown << label->text();
            styles << label->styleSheet();
        }
    });
    PreviewAudio audio(&pipeline);
    QVERIFY2(testsupport::playClipAsProgram(pipeline, nullptr, clip), "the program channel delivered no frames");
    // Waits until the mixer has played audio, so the program is running before any output is
    // started.
    QTRY_VERIFY_WITH_TIMEOUT(audio.mixer()->playedFrames() > 0, kEventuallyMs);

    pipeline.setOutputResolutionSelection(640, 360);
    pipeline.setOutputFps(30);
    pipeline.setOutputPath(QString());
    // The only target is the server's live/panel stream; its last field ties the target's reports
    // to the watched row.
    pipeline.setStreamTargets({StreamTarget{QString("rtmp://127.0.0.1:%1/live/panel").arg(port), "flv", row}});
    // The spy exists before the start, so the later stop signal cannot be missed.
    QSignalSpy stopped(&pipeline, &FramePipeline::programOutputStopped);
    QVERIFY(pipeline.startOutputs());
    // Marks the panel active, as the main window does after a successful start.
    panel.setOutputActive(true);

    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Online"), kEventuallyMs);
    // Connecting must be the first word seen, in the idle colour, even if Online follows quickly.
    QCOMPARE(shown.first(), QStringLiteral("Connecting"));
    QCOMPARE(styles.first(), QStringLiteral("color:#9aa0aa;font-size:11px;"));
    QCOMPARE(label->styleSheet(), QStringLiteral("color:#55c878;font-size:11px;"));

    // Stopping the server drops the publisher's connection, which the pipeline reports as
    // reconnecting on the same row.
    server.stop(500);
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Retrying"), kEventuallyMs);
    QCOMPARE(label->styleSheet(), QStringLiteral("color:#e6b84a;font-size:11px;"));
    // A language switch rewrites the current word without a new report; switching back keeps the
    // English checks below valid.
    panel.setChineseUi(true);
    QCOMPARE(label->text(), QStringLiteral("重连中"));
    panel.setChineseUi(false);

    pipeline.stopOutputsAsync();
    QTRY_COMPARE_WITH_TIMEOUT(stopped.size(), 1, kEventuallyMs);
    // The Stopped word is waited for on its own, because it may arrive after programOutputStopped.
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QStringLiteral("Stopped"), kEventuallyMs);
    QCOMPARE(label->styleSheet(), QStringLiteral("color:#9aa0aa;font-size:11px;"));
    panel.setOutputActive(false);
    // The preview audio is shut down before the panel and pipeline are destroyed at the end of the
    // scope.
    QVERIFY(audio.shutDown());
    // The other rows never heard a word.
    QCOMPARE(OutputSettingsWidgetTestAccess(panel).status(0)->text(), QStringLiteral("Idle"));
    QVERIFY(OutputSettingsWidgetTestAccess(panel).status(0)->styleSheet().isEmpty());
}

QUORB_TEST_MAIN(TestOutputSettingsStatus)
#include "tst_outputsettingsstatus.moc"
