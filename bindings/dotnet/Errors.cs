// Failures of the library as exceptions: each carries the call's result code
// and the error information word, decoded into named causes.
using System;
using System.Collections.Generic;
using System.Linq;

namespace Tarvik32
{
    /// <summary>Bits of the error information word (tvk_geterrinf).</summary>
    [Flags]
    public enum Cause
    {
        None = 0,
        NoResponse = Native.TVK_ERR_NORESP,  // the station stopped answering
        LineGone = Native.TVK_ERR_LINEGONE,  // the device hung up, the connection dropped
        Protocol = Native.TVK_ERR_PROTO,     // retries used up, bad sequence, unexpected answer
        PeerEot = Native.TVK_ERR_PEEREOT,    // the station ended the exchange with DLE EOT
        FileOpen = Native.TVK_ERR_FOPEN,     // a local file could not be created or opened
        FileRead = Native.TVK_ERR_FREAD,     // the file being sent could not be read or converted
        PeerAbort = Native.TVK_ERR_PEERABORT // the station abandoned a file it was sending
    }

    public static class Causes
    {
        static readonly Cause[] All = (Cause[])Enum.GetValues(typeof(Cause));

        /// <summary>The named causes in an error word (unknown bits are dropped).</summary>
        public static Cause Decode(int errorWord)
        {
            Cause known = All.Aggregate(Cause.None, (a, c) => a | c);
            return (Cause)errorWord & known;
        }

        static string Describe(Cause c)
        {
            switch (c)
            {
                case Cause.NoResponse: return "the station stopped answering";
                case Cause.LineGone: return "the line is gone (device closed or hung up)";
                case Cause.Protocol: return "protocol error (retries used up, bad sequence or unexpected answer)";
                case Cause.PeerEot: return "the station ended the exchange";
                case Cause.FileOpen: return "a local file could not be created or opened";
                case Cause.FileRead: return "the file being sent could not be read or converted";
                case Cause.PeerAbort: return "the station abandoned the file it was sending";
                default: return c.ToString();
            }
        }

        /// <summary>One text per cause; in a receive, FileOpen and FileRead together
        /// are one: a received block could not be written.</summary>
        public static IList<string> Describe(Cause causes, bool receiving)
        {
            const Cause writeFailed = Cause.FileOpen | Cause.FileRead;
            var texts = new List<string>();
            if (receiving && (causes & writeFailed) == writeFailed)
            {
                texts.Add("a received block could not be written");
                causes &= ~writeFailed;
            }
            texts.AddRange(All.Where(c => c != Cause.None && (causes & c) != 0).Select(Describe));
            return texts;
        }
    }

    /// <summary>A call of the library failed.</summary>
    public class TarvikException : Exception
    {
        static readonly IList<TransferredFile> None = new TransferredFile[0];

        /// <summary>The exported function that failed.</summary>
        public string Function { get; private set; }
        /// <summary>Its result code (-1, -11, -15, -5005, ...).</summary>
        public int Code { get; private set; }
        /// <summary>The error information word after the call.</summary>
        public int ErrorWord { get; private set; }
        public Cause Causes { get { return Tarvik32.Causes.Decode(ErrorWord); } }
        /// <summary>What a transfer moved before it failed.</summary>
        public IList<TransferredFile> Transferred { get; private set; }

        public TarvikException(string function, int code, int errorWord, string message,
                               IList<TransferredFile> transferred = null)
            : base(Compose(function, code, errorWord, message))
        {
            Function = function;
            Code = code;
            ErrorWord = errorWord;
            Transferred = transferred ?? None;
        }

        static string Compose(string function, int code, int errorWord, string message)
        {
            if (message == null)
            {
                var texts = Tarvik32.Causes.Describe(Tarvik32.Causes.Decode(errorWord), function == "tvk_filerecv");
                message = texts.Count > 0 ? string.Join("; ", texts) : "failed";
            }
            return string.Format("{0}: {1} (result {2}, error word 0x{3:X4})", function, message, code, errorWord);
        }
    }

    /// <summary>The port could not be opened.</summary>
    public class PortException : TarvikException
    {
        public PortException(string function, int code, string message) : base(function, code, 0, message) { }
    }

    /// <summary>The library refused an argument (result -15).</summary>
    public class BadArgumentException : TarvikException
    {
        public BadArgumentException(string function, int code, int errorWord, string message)
            : base(function, code, errorWord, message) { }
    }

    /// <summary>A send found no file for its pattern.</summary>
    public class NoMatchingFilesException : TarvikException
    {
        public NoMatchingFilesException(string function, int code, int errorWord, string message)
            : base(function, code, errorWord, message) { }
    }

    /// <summary>The station table already holds 128 IDs.</summary>
    public class StationTableFullException : TarvikException
    {
        public StationTableFullException(string message) : base("tvk_idtbladd", Native.TVK_FAILED, 0, message) { }
    }

    /// <summary>A stop was requested while the call waited on the line (result -11).</summary>
    public class StoppedException : TarvikException
    {
        public StoppedException(string function, int code, int errorWord, IList<TransferredFile> transferred)
            : base(function, code, errorWord, "stopped", transferred) { }
    }

    /// <summary>An exchange or a transfer failed (result -1); Causes say why.</summary>
    public class ExchangeException : TarvikException
    {
        public ExchangeException(string function, int code, int errorWord, IList<TransferredFile> transferred,
                                 string message = null)
            : base(function, code, errorWord, message, transferred) { }
    }

    public class LineGoneException : ExchangeException
    {
        public LineGoneException(string f, int code, int word, IList<TransferredFile> t) : base(f, code, word, t) { }
    }

    public class StationAbortedException : ExchangeException
    {
        public StationAbortedException(string f, int code, int word, IList<TransferredFile> t) : base(f, code, word, t) { }
    }

    public class LocalFileException : ExchangeException
    {
        public LocalFileException(string f, int code, int word, IList<TransferredFile> t) : base(f, code, word, t) { }
    }

    public class NoResponseException : ExchangeException
    {
        public NoResponseException(string f, int code, int word, IList<TransferredFile> t, string message = null)
            : base(f, code, word, t, message) { }
    }

    public class StationEndedException : ExchangeException
    {
        public StationEndedException(string f, int code, int word, IList<TransferredFile> t) : base(f, code, word, t) { }
    }

    public class ProtocolException : ExchangeException
    {
        public ProtocolException(string f, int code, int word, IList<TransferredFile> t) : base(f, code, word, t) { }
    }

    static class Failures
    {
        /// <summary>The exception for a failed polling, transfer or disconnect: by
        /// its result code, then by the first of these causes that is set.</summary>
        public static TarvikException Exchange(string function, int code, int errorWord,
                                               IList<TransferredFile> transferred = null)
        {
            if (code == Native.TVK_STOPPED)
                return new StoppedException(function, code, errorWord, transferred);
            if (code == Native.TVK_BAD_ARGUMENT)
            {
                if (function == "tvk_filesend")
                    return new NoMatchingFilesException(function, code, errorWord, "no file matches the pattern");
                return new BadArgumentException(function, code, errorWord, "argument out of range");
            }
            Cause causes = Tarvik32.Causes.Decode(errorWord);
            if ((causes & Cause.LineGone) != 0) return new LineGoneException(function, code, errorWord, transferred);
            if ((causes & Cause.PeerAbort) != 0) return new StationAbortedException(function, code, errorWord, transferred);
            if ((causes & (Cause.FileOpen | Cause.FileRead)) != 0)
                return new LocalFileException(function, code, errorWord, transferred);
            if ((causes & Cause.NoResponse) != 0) return new NoResponseException(function, code, errorWord, transferred);
            if ((causes & Cause.PeerEot) != 0) return new StationEndedException(function, code, errorWord, transferred);
            if ((causes & Cause.Protocol) != 0) return new ProtocolException(function, code, errorWord, transferred);
            return new ExchangeException(function, code, errorWord, transferred);
        }
    }
}
