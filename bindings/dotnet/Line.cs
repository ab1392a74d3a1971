// The idiomatic layer: a Line (one open port) with its station table,
// polling, file transfers and disconnect, failures as exceptions.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Text;

namespace Tarvik32
{
    /// <summary>
    /// One open serial port and the stations on it.
    /// <code>
    /// using (var line = new Line("com1", new LineSettings { Baud = 19200 }, new[] { "ST01", "ST02" }))
    ///     foreach (StationInfo s in line.PollAll())
    ///         if (s.FileCount > 0) line.Receive(s, @"C:\incoming");
    /// </code>
    /// The library serves one port per process: one Line may be open at a time.
    /// Calls run one at a time; Stop() may be called from any thread or from a
    /// progress handler, which runs on the calling thread during the call.
    /// </summary>
    public sealed class Line : IDisposable
    {
        public const int MaxStations = 128;
        public const int MaxAnswers = 16;
        static readonly string[] Ports = { "com1", "com2", "com3", "com4" };

        readonly object callLock = new object();
        bool open;
        bool inCall;
        IProgress<TransferProgress> callProgress;
        int progressTotal;
        Exception progressError;

        /// <summary>Progress of every receive and send, raised on the calling
        /// thread while the call runs (and once more right after it).</summary>
        public event EventHandler<TransferProgress> Progress;

        /// <summary>"com1".."com4"; on POSIX also a device path (or a network
        /// line, "tcp://HOST:PORT", "rfc2217://HOST:PORT"), which "com1" is made to open.</summary>
        public string Port { get; private set; }

        /// <summary>Where the next Poll goes on in the station table (1-based).</summary>
        public int Position { get; set; }

        public Line(string port = "com1", LineSettings settings = null, IEnumerable<string> stations = null)
        {
            if (port == null) throw new ArgumentNullException("port");
            Native.tvk_comprm record = (settings ?? new LineSettings()).ToRecord();
            var ids = stations == null ? new List<string>() : stations.ToList();
            Port = port;
            Position = 1;
            if (Platform.IsWindows && IntPtr.Size != 4)
                throw new PlatformNotSupportedException(
                    "tarvik32.dll is a 32-bit DLL: run the program as a 32-bit (x86) process");
            int index = PortIndex(port);
            int r;
            lock (callLock) r = Native.tvk_open(index, ref record);
            if (r == Native.TVK_BAD_ARGUMENT)
                throw new BadArgumentException("tvk_open", r, 0, "a line setting is out of range");
            if (r != Native.TVK_OK)
                throw new PortException("tvk_open", r, r == Native.TVK_IO_FAILED
                    ? "the I/O event cannot be created"
                    : "cannot open " + port + " (no such device, in use, or a port is already open)");
            open = true;
            try { Stations = ids; }  // the table is the process's: start from this line's own
            catch { Dispose(); throw; }
        }

        static int PortIndex(string port)
        {
            int index = Array.IndexOf(Ports, port.ToLowerInvariant());
            if (index >= 0) return index;
            if (Platform.IsWindows) throw new ArgumentException("port \"" + port + "\": com1..com4", "port");
            if (Native.tvk_setportdev(0, port) != Native.TVK_OK)
                throw new BadArgumentException("tvk_setportdev", Native.TVK_BAD_ARGUMENT, 0,
                                               "device path \"" + port + "\" not usable");
            return 0;
        }

        public void Dispose()
        {
            lock (callLock)
            {
                if (inCall) throw new InvalidOperationException("a Line cannot be closed from its progress handler");
                if (!open) return;
                open = false;
                Native.tvk_close();
            }
        }

        void RequireOpen()
        {
            if (!open) throw new ObjectDisposedException("Line", "the line is closed");
            if (inCall)
                throw new InvalidOperationException(
                    "only Stop, ErrorWord and CurrentFile may be used while a call runs (from its progress handler)");
        }

        // ---- station table -----------------------------------------------------

        /// <summary>The library's station ID table (up to 128 IDs of 1 to 6 characters).</summary>
        public IReadOnlyList<string> Stations
        {
            get
            {
                lock (callLock)
                {
                    RequireOpen();
                    var ids = new List<string>();
                    var buffer = new byte[8];
                    int count = Native.tvk_idtblgetidno();
                    for (int i = 0; i < count && Native.tvk_idtblgetid(i, buffer) == Native.TVK_OK; i++)
                        ids.Add(Native.Text(buffer));
                    return ids;
                }
            }
            set
            {
                if (value == null) throw new ArgumentNullException("value");
                List<byte[]> encoded = value.Select(Native.StationId).ToList();  // all checked before any change
                if (encoded.Count > MaxStations)
                    throw new StationTableFullException("more than " + MaxStations + " station IDs");
                lock (callLock)
                {
                    RequireOpen();
                    Native.tvk_idtblclr();
                    foreach (string id in value) AddStationLocked(id);
                }
            }
        }

        public void AddStation(string id)
        {
            Native.StationId(id);
            lock (callLock)
            {
                RequireOpen();
                AddStationLocked(id);
            }
        }

        static void AddStationLocked(string id)
        {
            if (Native.tvk_idtbladd(id) != Native.TVK_OK)
                throw new StationTableFullException("the station table is full");
        }

        // ---- status ------------------------------------------------------------

        /// <summary>The error information word of the last polling, transfer or disconnect.</summary>
        public int ErrorWord { get { return Native.tvk_geterrinf(); } }

        /// <summary>The file in transfer (or last transferred), "" when none.</summary>
        public string CurrentFile
        {
            get
            {
                var buffer = new byte[256];
                Native.tvk_getcomfname(buffer);
                return Native.Text(buffer);
            }
        }

        /// <summary>Asks the running call to stop at its next wait; it then throws
        /// StoppedException. From any thread or a progress handler; a stop asked
        /// while nothing runs stops the next polling or transfer.</summary>
        public void Stop() { Native.tvk_stopreq(); }

        // ---- calls ---------------------------------------------------------------

        void OnProgress(uint percent, int done)
        {
            if (progressError != null) return;
            try
            {
                var p = new TransferProgress(percent, done, progressTotal, CurrentFile);
                EventHandler<TransferProgress> handlers = Progress;
                if (handlers != null) handlers(this, p);
                if (callProgress != null) callProgress.Report(p);
            }
            catch (Exception e)  // never into the library: kept, the call stopped, thrown after it
            {
                progressError = e;
                Stop();
            }
        }

        int Run(Func<int> call, IProgress<TransferProgress> progress = null, int total = 0, bool transfer = false)
        {
            lock (callLock)
            {
                RequireOpen();
                callProgress = progress;
                progressTotal = total;
                progressError = null;
                ProgressSink sink = transfer ? ProgressSink.Open(OnProgress) : null;
                int r;
                inCall = true;
                try
                {
                    r = call();
                    if (sink != null) sink.Flush();
                }
                finally
                {
                    inCall = false;
                    callProgress = null;
                    if (sink != null) sink.Dispose();
                }
                if (progressError != null)
                {
                    Exception e = progressError;
                    progressError = null;
                    ExceptionDispatchInfo.Capture(e).Throw();
                }
                return r;
            }
        }

        bool WantsProgress(IProgress<TransferProgress> progress)
        {
            return progress != null || Progress != null;
        }

        /// <summary>Polls the table's stations round-robin from Position until
        /// maxAnswers (1..16; 0: as many as the table holds, at most 16) have
        /// answered or the ring has come round; their records in answer order.</summary>
        public IList<StationInfo> Poll(int maxAnswers = 0)
        {
            lock (callLock)
            {
                if (maxAnswers == 0) maxAnswers = Math.Max(1, Math.Min(MaxAnswers, Stations.Count));
                int position = Position;
                int r = Run(() => Native.tvk_polling(ref position, maxAnswers));
                Position = position;
                if (r < 0) throw Failures.Exchange("tvk_polling", r, ErrorWord);
                var records = new List<StationInfo>();
                Native.tvk_cinf info;
                for (int rc = Native.tvk_getcinffirst(out info); rc == Native.TVK_OK && records.Count < r;
                     rc = Native.tvk_getcinfnext(out info))
                    records.Add(new StationInfo(info));
                return records;
            }
        }

        /// <summary>Polls every station of the table once, from Position, in calls
        /// of at most 16 answers; each station that answered, once, in ring order.</summary>
        public IList<StationInfo> PollAll()
        {
            lock (callLock)
            {
                int count = Stations.Count;
                var answers = new List<StationInfo>();
                var seen = new HashSet<string>();
                int polled = 0;
                do
                {
                    int max = Math.Max(1, Math.Min(MaxAnswers, count - polled)), start = Position;
                    IList<StationInfo> got = Poll(max);
                    // A last call with silent stations goes on past the round's end: drop the repeats.
                    answers.AddRange(got.Where(s => seen.Add(s.StationId)));
                    if (got.Count < max) break;  // the ring came round
                    int advanced = (Position - start + count) % count;
                    if (advanced == 0) break;    // the whole table in this call
                    polled += advanced;
                } while (polled < count);
                return answers;
            }
        }

        /// <summary>Polls one station alone (the table and Position are put back).</summary>
        public StationInfo GetStationInfo(string station)
        {
            lock (callLock)
            {
                IReadOnlyList<string> saved = Stations;
                int position = Position;
                IList<StationInfo> answers;
                try
                {
                    Stations = new[] { station };
                    Position = 1;
                    answers = Poll(1);
                }
                finally
                {
                    Stations = saved;
                    Position = position;
                }
                if (answers.Count == 0)
                    throw new NoResponseException("tvk_polling", 0, 0, null,
                                                  "station " + station + " did not answer the poll");
                return answers[0];
            }
        }

        public IList<TransferredFile> Receive(StationInfo station, string directory, int? files = null,
                                              int? totalBytes = null, IProgress<TransferProgress> progress = null)
        {
            if (station == null) throw new ArgumentNullException("station");
            return Receive(station.StationId, station, directory, files, totalBytes, progress);
        }

        /// <summary>Receives files from the station into the existing directory and
        /// returns them. The counts default to the station's poll reply; progress
        /// needs a total. On failure the exception's Transferred holds the files kept.</summary>
        public IList<TransferredFile> Receive(string station, string directory, int? files = null,
                                              int? totalBytes = null, IProgress<TransferProgress> progress = null)
        {
            return Receive(station, null, directory, files, totalBytes, progress);
        }

        IList<TransferredFile> Receive(string station, StationInfo info, string directory, int? files,
                                       int? totalBytes, IProgress<TransferProgress> progress)
        {
            if (directory == null) throw new ArgumentNullException("directory");
            var prm = new Native.tvk_rcvprm { station_id = Native.StationId(station), pad = new byte[2] };
            lock (callLock)
            {
                RequireOpen();
                if (files == null || (totalBytes == null && WantsProgress(progress)))
                {
                    info = info ?? GetStationInfo(station);
                    if (info.ShortReply)
                        throw new ArgumentException("station " + info.StationId + " gives no file count: pass files",
                                                    "files");
                    files = files ?? info.FileCount;
                    totalBytes = totalBytes ?? info.TotalBytes;
                }
                prm.file_count = files.Value;
                prm.total_bytes = totalBytes ?? -1;
                Dictionary<string, FileStamp> before = Snapshot(directory);
                int r = Run(() => Native.tvk_filerecv(directory, ref prm), progress, prm.total_bytes, true);
                IList<TransferredFile> received = Changed(directory, before);
                if (r != Native.TVK_OK) throw Failures.Exchange("tvk_filerecv", r, ErrorWord, received);
                return received;
            }
        }

        public IList<TransferredFile> Send(StationInfo station, string pattern, int? files = null,
                                           int? totalBytes = null, int? kind = null,
                                           IProgress<TransferProgress> progress = null)
        {
            if (station == null) throw new ArgumentNullException("station");
            return Send(station.StationId, pattern, files, totalBytes, kind ?? station.Kind, progress);
        }

        /// <summary>Sends the files that match the pattern (wildcards in its last
        /// part) and returns them. files defaults to the number that match,
        /// totalBytes to the sum of their sizes, kind to 0 (the station's for a
        /// StationInfo); kind 15 leaves out the .MAP files.</summary>
        public IList<TransferredFile> Send(string station, string pattern, int? files = null, int? totalBytes = null,
                                           int? kind = null, IProgress<TransferProgress> progress = null)
        {
            if (pattern == null) throw new ArgumentNullException("pattern");
            var prm = new Native.tvk_sndprm { station_id = Native.StationId(station), pad = new byte[2] };
            IList<TransferredFile> matches = SendWalk(pattern, kind ?? 0);
            List<TransferredFile> handed = matches.Take(files ?? matches.Count).ToList();
            prm.file_count = Math.Max(files ?? matches.Count, 1);  // none: the library says so (-15)
            prm.total_bytes = totalBytes ?? (int)Math.Min(int.MaxValue, handed.Sum(f => f.Size));
            prm.kind = kind ?? 0;
            lock (callLock)
            {
                int r = Run(() => Native.tvk_filesend(pattern, ref prm), progress, prm.total_bytes, true);
                if (r != Native.TVK_OK)
                {
                    int failed = handed.FindIndex(f => f.Name == CurrentFile);
                    throw Failures.Exchange("tvk_filesend", r, ErrorWord, handed.Take(Math.Max(failed, 0)).ToList());
                }
                return handed;
            }
        }

        /// <summary>Disconnects one station and waits for its acknowledgement.</summary>
        public void Disconnect(string station)
        {
            var target = new Native.tvk_discprm { station_id = Native.StationId(station) };
            int r = Run(() => Native.tvk_disconnect(0, ref target));
            if (r != Native.TVK_OK) throw Failures.Exchange("tvk_disconnect", r, ErrorWord);
        }

        public void Disconnect(StationInfo station)
        {
            if (station == null) throw new ArgumentNullException("station");
            Disconnect(station.StationId);
        }

        /// <summary>Tells all stations at once to disconnect (no answer awaited).</summary>
        public void DisconnectAll()
        {
            int r = Run(() => Native.tvk_disconnect(1, IntPtr.Zero));
            if (r != Native.TVK_OK) throw Failures.Exchange("tvk_disconnect", r, ErrorWord);
        }

        // ---- files ---------------------------------------------------------------

        /// <summary>The files a send of the pattern hands over, in the library's
        /// order: the directory's files whose names match the pattern's last part
        /// (fnmatch on POSIX, FindFirstFile rules on Windows), in ascending byte
        /// order of their names; directories, and with kind 15 the .MAP files, are
        /// passed over.</summary>
        public static IList<TransferredFile> SendWalk(string pattern, int kind = 0)
        {
            char[] separators = Platform.IsWindows ? new[] { '\\', '/', ':' } : new[] { '/' };
            int cut = pattern.LastIndexOfAny(separators);
            string directory = cut >= 0 ? pattern.Substring(0, cut + 1) : "";
            string mask = pattern.Substring(cut + 1);
            IEnumerable<string> names;
            try
            {
                names = Platform.IsWindows
                    ? Directory.EnumerateFiles(directory.Length > 0 ? directory : ".", mask).Select(Path.GetFileName)
                    : Directory.EnumerateFiles(directory.Length > 0 ? directory : ".")
                          .Select(Path.GetFileName).Where(n => Posix.fnmatch(mask, n, 0) == 0);
                names = names.ToList();
            }
            catch (IOException) { return new TransferredFile[0]; }
            catch (UnauthorizedAccessException) { return new TransferredFile[0]; }
            var files = new List<TransferredFile>();
            foreach (string name in names.OrderBy(n => n, ByteOrder.Instance))
            {
                int dot = name.LastIndexOf('.');
                if (kind == 15 && dot >= 0 && name.Substring(dot + 1) == "MAP") continue;
                string path = directory + name;
                try { files.Add(new TransferredFile(name, path, new FileInfo(path).Length)); }
                catch (IOException) { }
            }
            return files;
        }

        struct FileStamp
        {
            public long Ticks, Length;
        }

        static Dictionary<string, FileStamp> Snapshot(string directory)
        {
            var stamps = new Dictionary<string, FileStamp>();
            try
            {
                foreach (FileInfo f in new DirectoryInfo(directory).GetFiles())
                    if ((f.Attributes & FileAttributes.ReparsePoint) == 0)
                        stamps[f.Name] = new FileStamp { Ticks = f.LastWriteTimeUtc.Ticks, Length = f.Length };
            }
            catch (IOException) { }
            catch (UnauthorizedAccessException) { }
            return stamps;
        }

        /// <summary>The files that are new or changed since the snapshot, oldest first.</summary>
        static IList<TransferredFile> Changed(string directory, Dictionary<string, FileStamp> before)
        {
            Dictionary<string, FileStamp> after = Snapshot(directory);
            return after.Where(kv => { FileStamp old; return !before.TryGetValue(kv.Key, out old) ||
                                                              old.Ticks != kv.Value.Ticks || old.Length != kv.Value.Length; })
                        .OrderBy(kv => kv.Value.Ticks).ThenBy(kv => kv.Key, ByteOrder.Instance)
                        .Select(kv => new TransferredFile(kv.Key, Path.Combine(directory, kv.Key), kv.Value.Length))
                        .ToList();
        }

        /// <summary>Names by the byte values of their 8-bit text, as the library sorts them.</summary>
        sealed class ByteOrder : IComparer<string>
        {
            public static readonly ByteOrder Instance = new ByteOrder();
            static readonly Encoding Text = Platform.IsWindows ? Encoding.Default : Encoding.UTF8;

            public int Compare(string a, string b)
            {
                byte[] x = Text.GetBytes(a), y = Text.GetBytes(b);
                for (int i = 0; i < x.Length && i < y.Length; i++)
                    if (x[i] != y[i]) return x[i].CompareTo(y[i]);
                return x.Length.CompareTo(y.Length);
            }
        }

        static class Posix
        {
            [DllImport("libc.so.6", CharSet = CharSet.Ansi, BestFitMapping = false)]
            public static extern int fnmatch(string pattern, string name, int flags);
        }
    }
}
