// What the Line class takes and gives: line settings, station records,
// progress, transferred files.
using System;

namespace Tarvik32
{
    public enum LineParity { None = 0, Odd = 1, Even = 2 }

    /// <summary>The line settings of tvk_comprm. The library checks the ranges
    /// when the line opens (BadArgumentException).</summary>
    public sealed class LineSettings
    {
        static readonly int[] BaudRates = { 1200, 2400, 4800, 9600, 19200 };

        public int Baud = 9600;           // 1200, 2400, 4800, 9600, 19200
        public int DataBits = 8;          // 8 or 7
        public LineParity Parity = LineParity.None;
        public int StopBits = 1;          // 1 or 2
        public int PollTimeout = 100;     // 30..300 ms
        public int ReplyTimeout = 1000;   // 500..10000 ms; the library waits twice this
        public int Retries = 3;           // 0..99

        internal Native.tvk_comprm ToRecord()
        {
            int baud = Array.IndexOf(BaudRates, Baud);
            if (baud < 0) throw new ArgumentOutOfRangeException("Baud", Baud, "1200, 2400, 4800, 9600 or 19200");
            if (DataBits != 8 && DataBits != 7) throw new ArgumentOutOfRangeException("DataBits", DataBits, "8 or 7");
            return new Native.tvk_comprm
            {
                baud_index = baud,
                data_bits_index = DataBits == 8 ? 0 : 1,
                parity = (int)Parity,
                stop_bits = StopBits,
                poll_timeout = PollTimeout,
                reply_timeout = ReplyTimeout,
                retry_limit = Retries,
            };
        }
    }

    /// <summary>One station's answer to a poll (tvk_cinf). FileCount and
    /// TotalBytes come only with the full reply (ReplyForm 0); they are null
    /// after the short reply (ReplyForm 1, or 255 when the station set its flag).</summary>
    public sealed class StationInfo
    {
        public string StationId { get; private set; }
        public int Status { get; private set; }
        public int Kind { get; private set; }
        public int? FileCount { get; private set; }
        public int? TotalBytes { get; private set; }
        public int ReplyForm { get; private set; }
        public bool ShortReply { get { return ReplyForm != 0; } }

        internal StationInfo(Native.tvk_cinf r)
        {
            StationId = Native.Text(r.station_id);
            Status = r.status;
            Kind = r.kind;
            ReplyForm = r.reply_form;
            if (r.reply_form == 0)
            {
                FileCount = r.file_count;
                TotalBytes = r.total_bytes;
            }
        }

        public override string ToString()
        {
            return string.Format("{0} status {1} kind {2}{3}", StationId, Status, Kind,
                                 ShortReply ? " (short reply)" : ": " + FileCount + " files, " + TotalBytes + " bytes");
        }
    }

    /// <summary>One progress message of a transfer.</summary>
    public sealed class TransferProgress : EventArgs
    {
        /// <summary>Done × 100 / Total, truncated; above 100 when more moved than announced.</summary>
        public long Percent { get; private set; }
        /// <summary>Bytes transferred so far in this call, over all files.</summary>
        public int Done { get; private set; }
        /// <summary>The 100 % mark the call was given.</summary>
        public int Total { get; private set; }
        /// <summary>The file in transfer ("" when none).</summary>
        public string File { get; private set; }

        public TransferProgress(long percent, int done, int total, string file)
        {
            Percent = percent;
            Done = done;
            Total = total;
            File = file;
        }
    }

    /// <summary>A file a transfer moved.</summary>
    public sealed class TransferredFile
    {
        public string Name { get; private set; }
        public string Path { get; private set; }
        public long Size { get; private set; }

        public TransferredFile(string name, string path, long size)
        {
            Name = name;
            Path = path;
            Size = size;
        }

        public override string ToString() { return Name + " (" + Size + " bytes)"; }
    }
}
