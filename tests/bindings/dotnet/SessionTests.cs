// A whole session through the .NET layer against tarvik-station: poll,
// receive with progress, send, disconnect; the whole table polled in chunks.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using NUnit.Framework;
using Tarvik32;

namespace Tarvik32.Tests
{
    [TestFixture]
    public class SessionTests
    {
        [Test]
        public void WholeSession()
        {
            using (var dir = new TempDir())
            {
                var served = Files.Write(dir["served"], 1, "A.BIN", 5000, "B.TXT", 17, "C.DAT", 2100);
                var outgoing = Files.Write(dir["out"], 2, "X.BIN", 3000, "Y.BIN", 1, "Z.TXT", 40);
                using (var station = new Station(dir["st"], "--station", "ST01,serve=" + dir["served"] + ",block=1024",
                                                 "--station", "ST02,reply=short", "--store", dir["store"]))
                using (var line = new Line(station.Link, Env.Quick(), new[] { "ST01", "ST02" }))
                {
                    CollectionAssert.AreEqual(new[] { "ST01", "ST02" }, line.Stations);
                    IList<StationInfo> answers = line.Poll();
                    CollectionAssert.AreEqual(new[] { "ST01", "ST02" }, answers.Select(a => a.StationId));
                    StationInfo st01 = answers[0], st02 = answers[1];
                    Assert.AreEqual(3, st01.FileCount);
                    Assert.AreEqual(5000 + 17 + 2100, st01.TotalBytes);
                    Assert.IsFalse(st01.ShortReply);
                    Assert.IsTrue(st02.ShortReply);
                    Assert.IsNull(st02.FileCount);
                    Assert.AreEqual(0, line.ErrorWord);

                    // Progress both ways: the event and an IProgress, on this thread.
                    var events = new List<TransferProgress>();
                    int thread = System.Threading.Thread.CurrentThread.ManagedThreadId;
                    EventHandler<TransferProgress> onProgress = (s, p) =>
                    {
                        Assert.AreSame(line, s);
                        Assert.AreEqual(thread, System.Threading.Thread.CurrentThread.ManagedThreadId);
                        events.Add(p);
                    };
                    line.Progress += onProgress;
                    var recorder = new Recorder();
                    string incoming = dir.Make("in");
                    IList<TransferredFile> received = line.Receive(st01, incoming, progress: recorder);
                    CollectionAssert.AreEquivalent(served.Keys, received.Select(f => f.Name));
                    foreach (TransferredFile f in received)
                    {
                        CollectionAssert.AreEqual(served[f.Name], File.ReadAllBytes(f.Path), f.Name);
                        Assert.AreEqual(served[f.Name].Length, f.Size);
                    }
                    Assert.IsNotEmpty(recorder.Seen);
                    CollectionAssert.AreEqual(recorder.Seen, events);
                    Assert.AreEqual(0, recorder.Seen[0].Percent);
                    Assert.AreEqual(100, recorder.Seen.Last().Percent);
                    Assert.AreEqual(st01.TotalBytes, recorder.Seen.Last().Done);
                    CollectionAssert.IsOrdered(recorder.Seen.Select(p => p.Done));
                    CollectionAssert.IsSubsetOf(recorder.Seen.Select(p => p.File).Where(n => n != "").Distinct(), served.Keys);
                    line.Progress -= onProgress;

                    var sendProgress = new Recorder();
                    IList<TransferredFile> sent = line.Send("ST02", Path.Combine(dir["out"], "*.BIN"),
                                                            progress: sendProgress);
                    CollectionAssert.AreEqual(new[] { "X.BIN", "Y.BIN" }, sent.Select(f => f.Name));  // name order
                    foreach (string name in new[] { "X.BIN", "Y.BIN" })
                        CollectionAssert.AreEqual(outgoing[name], File.ReadAllBytes(Path.Combine(dir["store"], "ST02", name)));
                    Assert.IsFalse(File.Exists(Path.Combine(dir["store"], "ST02", "Z.TXT")));
                    Assert.AreEqual(3001, sendProgress.Seen.Last().Done);
                    Assert.AreEqual(100, sendProgress.Seen.Last().Percent);
                    Assert.AreEqual(events.Count, recorder.Seen.Count, "a handler removed gets no more messages");

                    line.Disconnect("ST01");
                    line.DisconnectAll();
                }
            }
        }

        [Test]
        public void PollGoesRoundTheRing()
        {
            using (var dir = new TempDir())
            using (var station = new Station(dir.Path, "--station", "ST01", "--station", "ST02", "--station", "ST03"))
            using (var line = new Line(station.Link, Env.Quick(), new[] { "ST01", "ST02", "ST03" }))
            {
                CollectionAssert.AreEqual(new[] { "ST01", "ST02" }, line.Poll(2).Select(a => a.StationId));
                Assert.AreEqual(3, line.Position);
                CollectionAssert.AreEqual(new[] { "ST03", "ST01" }, line.Poll(2).Select(a => a.StationId));
            }
        }

        [Test]
        public void PollAllWalksATableLargerThanOneCall()
        {
            // 20 IDs, 18 answer; the silent ones sit in the last call's part of the
            // ring, so that call goes on past the round's end.
            var ids = Enumerable.Range(1, 20).Select(i => "S" + i.ToString("D2")).ToList();
            var silent = new[] { "S18", "S19" };
            var args = ids.Except(silent).SelectMany(id => new[] { "--station", id }).ToArray();
            using (var dir = new TempDir())
            using (var station = new Station(dir.Path, args))
            {
                var settings = Env.Quick();
                settings.PollTimeout = 30;
                using (var line = new Line(station.Link, settings, ids))
                {
                    IList<StationInfo> all = line.PollAll();
                    CollectionAssert.AreEqual(ids.Except(silent), all.Select(a => a.StationId));
                    line.Position = 19;  // starting anywhere: the round is the ring from there
                    CollectionAssert.AreEqual(new[] { "S20" }.Concat(ids.Take(17)), line.PollAll().Select(a => a.StationId));
                }
            }
        }

        [Test]
        public void StationTableAndReceiveThatAsksTheStation()
        {
            using (var dir = new TempDir())
            {
                Files.Write(dir["served"], 3, "ONE.BIN", 300);
                using (var station = new Station(dir["st"], "--station", "ST05,serve=" + dir["served"]))
                using (var line = new Line(station.Link, Env.Quick()))
                {
                    Assert.IsEmpty(line.Stations);
                    line.AddStation("OTHER");
                    line.AddStation("B2");
                    CollectionAssert.AreEqual(new[] { "OTHER", "B2" }, line.Stations);
                    Assert.Throws<ArgumentException>(() => line.AddStation("SEVENCH"));  // longer than an ID
                    line.Position = 2;
                    IList<TransferredFile> got = line.Receive("ST05", dir.Make("in"));  // counts from a poll
                    CollectionAssert.AreEqual(new[] { "ONE.BIN" }, got.Select(f => f.Name));
                    Assert.AreEqual(300, got[0].Size);
                    CollectionAssert.AreEqual(new[] { "OTHER", "B2" }, line.Stations);  // put back
                    Assert.AreEqual(2, line.Position);
                    Assert.AreEqual("ONE.BIN", line.CurrentFile);
                }
            }
        }
    }
}
