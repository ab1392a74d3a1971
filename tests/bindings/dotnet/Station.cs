// What the tests share: tarvik-station on its own pseudo-terminal, a
// temporary directory, files of random bytes.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using NUnit.Framework;
using Tarvik32;

namespace Tarvik32.Tests
{
    static class Env
    {
        public static string Require(string name, string what)
        {
            string value = Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(value) || !File.Exists(value))
                Assert.Fail(name + " names " + what);
            return value;
        }

        // Short timeouts keep the failing exchanges quick.
        public static LineSettings Quick()
        {
            return new LineSettings { PollTimeout = 150, ReplyTimeout = 500, Retries = 1 };
        }
    }

    /// <summary>tarvik-station serving one line; Link is the path a host opens.</summary>
    sealed class Station : IDisposable
    {
        [DllImport("libc.so.6")]
        static extern int kill(int pid, int signal);

        public readonly string Link;
        public readonly Process Process;
        readonly StringBuilder output = new StringBuilder();
        readonly ManualResetEvent announced = new ManualResetEvent(false);

        public Station(string work, params string[] args)
        {
            string exe = Env.Require("TVK_STATION", "tarvik-station");
            Directory.CreateDirectory(work);
            Link = Path.Combine(work, "line");
            var all = new[] { "--link", Link, "--timeout", "120" }.Concat(args);
            var info = new ProcessStartInfo(exe, string.Join(" ", all.Select(a => "\"" + a + "\"")))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            Process = new Process { StartInfo = info };
            Process.OutputDataReceived += (s, e) => Take(e.Data);
            Process.ErrorDataReceived += (s, e) => Take(e.Data);
            Process.Start();
            Process.BeginOutputReadLine();
            Process.BeginErrorReadLine();
            // The station says where to connect once its link is made.
            if (!announced.WaitOne(TimeSpan.FromSeconds(10)))
            {
                Dispose();
                Assert.Fail("tarvik-station did not start: " + Output);
            }
        }

        void Take(string line)
        {
            if (line == null) return;
            lock (output) output.AppendLine(line);
            if (line.StartsWith("host: ")) announced.Set();
        }

        public string Output { get { lock (output) return output.ToString(); } }

        /// <summary>The far end of the line disappears.</summary>
        public void Kill() { Process.Kill(); }

        public void Dispose()
        {
            if (!Process.HasExited)
            {
                kill(Process.Id, 15);  // SIGTERM: its clean shutdown
                if (!Process.WaitForExit(10000)) Process.Kill();
            }
            Process.WaitForExit();
        }
    }

    /// <summary>A directory of the test's own, removed afterwards.</summary>
    sealed class TempDir : IDisposable
    {
        public readonly string Path;

        public TempDir()
        {
            Path = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "tvk-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(Path);
        }

        public string this[string name] { get { return System.IO.Path.Combine(Path, name); } }

        public string Make(string name)
        {
            string p = this[name];
            Directory.CreateDirectory(p);
            return p;
        }

        public void Dispose()
        {
            try { Directory.Delete(Path, true); } catch (IOException) { }
        }
    }

    static class Files
    {
        /// <summary>Writes files of random bytes (seeded) into the directory; returns their contents.</summary>
        public static Dictionary<string, byte[]> Write(string directory, int seed, params object[] nameSize)
        {
            var rng = new Random(seed);
            var written = new Dictionary<string, byte[]>();
            Directory.CreateDirectory(directory);
            for (int i = 0; i < nameSize.Length; i += 2)
            {
                var data = new byte[(int)nameSize[i + 1]];
                rng.NextBytes(data);
                File.WriteAllBytes(System.IO.Path.Combine(directory, (string)nameSize[i]), data);
                written[(string)nameSize[i]] = data;
            }
            return written;
        }
    }

    /// <summary>An IProgress that keeps every report, synchronously.</summary>
    sealed class Recorder : IProgress<TransferProgress>
    {
        public readonly List<TransferProgress> Seen = new List<TransferProgress>();
        public Action<TransferProgress> Then;

        public void Report(TransferProgress value)
        {
            Seen.Add(value);
            if (Then != null) Then(value);
        }
    }
}
