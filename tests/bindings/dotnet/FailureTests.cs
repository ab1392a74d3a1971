// Every way a call fails, mapped to its exception with its result code and
// named causes; Stop() from another thread and from the progress handler.
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Threading;
using NUnit.Framework;
using Tarvik32;

namespace Tarvik32.Tests
{
    [TestFixture]
    public class FailureTests
    {
        static Station Served(TempDir dir, string extra = "", params string[] faults)
        {
            Files.Write(dir["served"], 1, "A.BIN", 3000, "B.BIN", 2000);
            var args = new[] { "--station", "ST01,serve=" + dir["served"] + ",block=512" + extra }
                .Concat(faults.SelectMany(f => new[] { "--fault", f })).ToArray();
            return new Station(dir["st"], args);
        }

        // fault of the station, exception, the cause that names it
        static object[] ReceiveFailures
        {
            get
            {
                return new object[]
                {
                    new object[] { "eot@header", typeof(StationEndedException), Cause.PeerEot },
                    new object[] { "abort@block,nth=2", typeof(StationAbortedException), Cause.PeerAbort },
                    new object[] { "corrupt@block,count=0", typeof(ProtocolException), Cause.Protocol },
                };
            }
        }

        [TestCaseSource("ReceiveFailures")]
        public void ReceiveFailure(string fault, Type error, Cause cause)
        {
            using (var dir = new TempDir())
            using (Served(dir, "", fault))
            using (var line = new Line(Path.Combine(dir["st"], "line"), Env.Quick()))
            {
                var e = (ExchangeException)Assert.Throws(error, () => line.Receive("ST01", dir.Make("in"), 2, 5000));
                Assert.AreEqual(-1, e.Code);
                Assert.AreEqual("tvk_filerecv", e.Function);
                Assert.AreEqual(cause, e.Causes & cause);
                Assert.AreNotEqual(0, e.ErrorWord & (int)cause);
                StringAssert.Contains(string.Format("0x{0:X4}", e.ErrorWord), e.Message);
            }
        }

        [Test]
        public void NoAnswer()
        {
            using (var dir = new TempDir())
            using (var station = Served(dir))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                var e = Assert.Throws<NoResponseException>(() => line.Receive("NOONE", dir.Path, 1));
                Assert.AreEqual(-1, e.Code);
                Assert.AreEqual(Cause.NoResponse, e.Causes & Cause.NoResponse);
                e = Assert.Throws<NoResponseException>(() => line.Disconnect("NOONE"));
                Assert.AreEqual("tvk_disconnect", e.Function);
                line.Stations = new[] { "NOONE" };
                Assert.IsEmpty(line.Poll());  // an unanswered poll is no failure
            }
        }

        [Test]
        public void ReceiveIntoAMissingDirectory()
        {
            using (var dir = new TempDir())
            using (var station = Served(dir))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                var e = Assert.Throws<LocalFileException>(() => line.Receive("ST01", dir["no-such-dir"], 2));
                Assert.AreEqual(Cause.FileOpen, e.Causes & Cause.FileOpen);
                Assert.IsEmpty(e.Transferred);
            }
        }

        [Test]
        public void KeptFilesTravelWithTheFailure()
        {
            using (var dir = new TempDir())
            using (var station = Served(dir, "", "abort@block,nth=7"))  // A.BIN is 6 blocks
            using (var line = new Line(station.Link, Env.Quick()))
            {
                var e = Assert.Throws<StationAbortedException>(() => line.Receive("ST01", dir.Make("in"), 2));
                CollectionAssert.AreEqual(new[] { "A.BIN" }, e.Transferred.Select(f => f.Name));
            }
        }

        [Test]
        public void SendFailures()
        {
            using (var dir = new TempDir())
            using (var station = new Station(dir["st"], "--station", "ST02", "--store", dir["store"]))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                Files.Write(dir["out"], 4, "PROG.MOT", 10);  // an S-record file needs its .MAP beside it
                var none = Assert.Throws<NoMatchingFilesException>(() => line.Send("ST02", Path.Combine(dir["out"], "*.XYZ")));
                Assert.AreEqual(-15, none.Code);
                var e = Assert.Throws<LocalFileException>(() => line.Send("ST02", Path.Combine(dir["out"], "PROG.MOT")));
                Assert.AreEqual(-1, e.Code);
                Assert.AreEqual(Cause.FileOpen, e.Causes & Cause.FileOpen);
                Assert.IsEmpty(e.Transferred);
            }
        }

        [Test]
        public void ArgumentAndPortFailures()
        {
            using (var dir = new TempDir())
            {
                var missing = Assert.Throws<PortException>(() => new Line(dir["no-such-tty"], Env.Quick()));
                Assert.AreEqual(-1, missing.Code);
                using (var station = new Station(dir["st"], "--station", "ST01"))
                {
                    var bad = Assert.Throws<BadArgumentException>(() => new Line(station.Link, new LineSettings { PollTimeout = 10 }));
                    Assert.AreEqual(-15, bad.Code);
                    Assert.Throws<ArgumentOutOfRangeException>(() => new Line(station.Link, new LineSettings { Baud = 1234 }));
                    Line closed;
                    using (var line = new Line(station.Link, Env.Quick()))
                    {
                        closed = line;
                        Assert.Throws<PortException>(() => new Line(station.Link, Env.Quick()));  // one port per process
                        Assert.Throws<BadArgumentException>(() => line.Poll());  // empty table
                        Assert.Throws<StationTableFullException>(
                            () => line.Stations = Enumerable.Range(0, 129).Select(i => "S" + i.ToString("D3")).ToList());
                        Assert.Throws<ArgumentException>(() => line.Stations = new[] { "ST01", "" });
                        line.Stations = new[] { "ST01" };
                        CollectionAssert.AreEqual(new[] { "ST01" }, line.Poll().Select(a => a.StationId));
                    }
                    Assert.Throws<ObjectDisposedException>(() => closed.Poll());
                }
            }
        }

        /// <summary>A station serving one file of 1280 bytes in blocks of 64 (20 blocks).</summary>
        static Station BigFile(TempDir dir, string extra = "")
        {
            Files.Write(dir["served"], 5, "BIG.BIN", 1280);
            return new Station(dir["st"], "--station", "ST01,serve=" + dir["served"] + ",block=64" + extra);
        }

        /// <summary>Receives the served 1280 bytes while `interrupt` runs on another
        /// thread 0.6 s in; the exception thrown and how long the call took.</summary>
        static T ReceiveInterrupted<T>(Line line, string directory, Action interrupt, out TimeSpan elapsed)
            where T : Exception
        {
            var watch = Stopwatch.StartNew();
            using (new Timer(_ => interrupt(), null, 600, Timeout.Infinite))
            {
                T e = Assert.Throws<T>(() => line.Receive("ST01", directory, 1, 1280));
                elapsed = watch.Elapsed;
                return e;
            }
        }

        [Test]
        public void StopFromAnotherThread()
        {
            using (var dir = new TempDir())
            using (var station = BigFile(dir, ",delay=150"))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                string incoming = dir.Make("in");
                TimeSpan elapsed;
                var e = ReceiveInterrupted<StoppedException>(line, incoming, line.Stop, out elapsed);
                Assert.AreEqual(-11, e.Code);
                Assert.Less(elapsed.TotalSeconds, 3.0);  // the whole transfer takes about 6 s
                Assert.IsFalse(File.Exists(Path.Combine(incoming, "BIG.BIN")));  // a stopped file is not left
                line.Stations = new[] { "ST01" };
                CollectionAssert.AreEqual(new[] { "ST01" }, line.Poll().Select(a => a.StationId));  // no stop left
            }
        }

        [Test]
        public void StopFromTheProgressHandler()
        {
            using (var dir = new TempDir())
            using (var station = BigFile(dir))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                var recorder = new Recorder();
                recorder.Then = p => { if (p.Done >= 256) line.Stop(); };
                Assert.Throws<StoppedException>(() => line.Receive("ST01", dir.Path, 1, 1280, recorder));
                TransferProgress last = recorder.Seen.Last();
                Assert.That(last.Done, Is.InRange(256, 1279));
                Assert.AreEqual("BIG.BIN", last.File);
            }
        }

        [Test]
        public void HandlerExceptionStopsTheCallAndIsThrown()
        {
            using (var dir = new TempDir())
            using (var station = BigFile(dir))
            using (var line = new Line(station.Link, Env.Quick(), new[] { "ST01" }))
            {
                int calls = 0, lastDone = 0;
                EventHandler<TransferProgress> throwing = (s, p) =>
                {
                    calls++;
                    lastDone = p.Done;
                    if (p.Done > 0) throw new InvalidDataException("the handler's own");
                };
                line.Progress += throwing;
                Assert.Throws<InvalidDataException>(() => line.Receive("ST01", dir.Path, 1, 1280));
                Assert.Less(lastDone, 1280);
                Assert.LessOrEqual(calls, 3);
                line.Progress -= throwing;
                // From a handler only Stop and the status may be used: another call is refused.
                line.Progress += (s, p) => line.Poll();
                Assert.Throws<InvalidOperationException>(() => line.Receive("ST01", dir.Path, 1, 1280));
                Assert.IsFalse(File.Exists(Path.Combine(dir.Path, "BIG.BIN")));
                CollectionAssert.AreEqual(new[] { "ST01" }, line.Poll().Select(a => a.StationId));  // no stop left over
            }
        }

        [Test]
        public void LineGone()
        {
            using (var dir = new TempDir())
            using (var station = BigFile(dir, ",delay=150"))
            using (var line = new Line(station.Link, Env.Quick()))
            {
                TimeSpan elapsed;
                var e = ReceiveInterrupted<LineGoneException>(line, dir.Path, station.Kill, out elapsed);
                Assert.AreEqual(-1, e.Code);
                Assert.AreEqual(Cause.LineGone, e.Causes & Cause.LineGone);
                Assert.Less(elapsed.TotalSeconds, 2.0);  // at once, not after the timeouts and retries
            }
        }
    }
}
