// The exported functions of tarvik32.dll (Windows) and libtarvik32.so.1
// (Linux) as P/Invoke declarations, one to one with tarvik32.h: the same
// function, record, field and constant names, so that each line can be read
// against the header. The Line class is the layer to use; this one is for
// what it does not cover.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tarvik32
{
    public static class Native
    {
        /// <summary>The library's name: tarvik32.dll on Windows; Mono maps it to
        /// libtarvik32.so.1 elsewhere (Tarvik32.Net.dll.config beside the assembly).</summary>
        public const string Library = "tarvik32";

        // ---- Result codes ------------------------------------------------------
        public const int TVK_OK = 0;
        public const int TVK_FAILED = -1;
        public const int TVK_NO_RECORD = -3;
        public const int TVK_STOPPED = -11;
        public const int TVK_BAD_ARGUMENT = -15;
        public const int TVK_BUSY = -16;
        public const int TVK_IO_NOT_OPEN = -5002;
        public const int TVK_IO_FAILED = -5005;
        public const int TVK_IO_RESULT_FAILED = -5006;
        public const int TVK_IO_WRITE_TIMEOUT = -5010;

        // ---- Error information word bits (tvk_geterrinf) -------------------------
        public const int TVK_ERR_NORESP = 0x0100;
        public const int TVK_ERR_LINEGONE = 0x0200;
        public const int TVK_ERR_PROTO = 0x0400;
        public const int TVK_ERR_PEEREOT = 0x0800;
        public const int TVK_ERR_FOPEN = 0x1000;
        public const int TVK_ERR_FREAD = 0x2000;
        public const int TVK_ERR_PEERABORT = 0x4000;

        // ---- Records -----------------------------------------------------------
        // Pack = 1: the C records have no padding of their own (pad fields are
        // explicit), so any gap the runtime would add is a mismatch. Byte
        // arrays must be set to their full length before a record is passed
        // in: a null array leaves its bytes undefined (StationId below).

        [StructLayout(LayoutKind.Sequential, Pack = 1)]
        public struct tvk_comprm
        {
            public int baud_index;
            public int data_bits_index;
            public int parity;
            public int stop_bits;
            public int poll_timeout;
            public int reply_timeout;
            public int retry_limit;
            public int reserved1;
            public int reserved2;
        }

        [StructLayout(LayoutKind.Sequential, Pack = 1)]
        public struct tvk_cinf
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] station_id;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] pad;
            public int status;
            public int file_count;
            public int total_bytes;
            public int reply_form;
            public int kind;
        }

        [StructLayout(LayoutKind.Sequential, Pack = 1)]
        public struct tvk_discprm
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] station_id;
        }

        [StructLayout(LayoutKind.Sequential, Pack = 1)]
        public struct tvk_rcvprm
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] station_id;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] pad;
            public int reserved8;
            public int file_count;
            public int total_bytes;
        }

        [StructLayout(LayoutKind.Sequential, Pack = 1)]
        public struct tvk_sndprm
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] station_id;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] pad;
            public int reserved8;
            public int file_count;
            public int total_bytes;
            public int reserved20;
            public int kind;
        }

        /// <summary>The sizes tarvik32.h asserts; checked when this class is first used.</summary>
        public static readonly Type[] Records =
            { typeof(tvk_comprm), typeof(tvk_cinf), typeof(tvk_discprm), typeof(tvk_rcvprm), typeof(tvk_sndprm) };
        static readonly int[] RecordSizes = { 36, 28, 6, 20, 28 };

        static Native()
        {
            for (int i = 0; i < Records.Length; i++)
            {
                int size = Marshal.SizeOf(Records[i]);
                if (size != RecordSizes[i])
                    throw new InvalidOperationException(
                        Records[i].Name + " is " + size + " bytes here, " + RecordSizes[i] + " in tarvik32.h");
            }
        }

        /// <summary>A station ID as the records hold it: 6 bytes, NUL-filled
        /// after a shorter ID. 1 to 6 ASCII characters.</summary>
        public static byte[] StationId(string id)
        {
            if (id == null) throw new ArgumentNullException("id");
            byte[] raw = Encoding.ASCII.GetBytes(id);
            if (raw.Length < 1 || raw.Length > 6 || Encoding.ASCII.GetString(raw) != id)
                throw new ArgumentException("station ID \"" + id + "\": 1 to 6 ASCII characters", "id");
            var out6 = new byte[6];
            Array.Copy(raw, out6, raw.Length);
            return out6;
        }

        /// <summary>The text of a NUL-terminated (or NUL-filled) byte buffer, read
        /// as the strings above are written (ANSI code page, UTF-8 on Mono).</summary>
        public static string Text(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            if (n < 0) n = buffer.Length;
            GCHandle pinned = GCHandle.Alloc(buffer, GCHandleType.Pinned);
            try { return Marshal.PtrToStringAnsi(pinned.AddrOfPinnedObject(), n); }
            finally { pinned.Free(); }
        }

        // ---- Functions ---------------------------------------------------------
        // Winapi: stdcall for the 32-bit DLL, the platform's own convention
        // elsewhere. Strings go out as 8-bit text (the ANSI code page on
        // Windows, UTF-8 on Mono), never best-fit mapped: a character the
        // code page lacks fails the call instead of becoming another one.

        const CallingConvention Call = CallingConvention.Winapi;

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_open(int port_index, ref tvk_comprm settings);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_close();

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int tvk_idtbladd(string id);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_idtblclr();

        /// <param name="id_out">at least 7 bytes</param>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_idtblgetid(int index, [Out] byte[] id_out);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_idtblgetidno();

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_polling(ref int position, int max_answers);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_getcinffirst(out tvk_cinf info_out);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_getcinfnext(out tvk_cinf info_out);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_disconnect(int mode, ref tvk_discprm target);

        /// <summary>Mode 1 (all stations) reads no target: pass IntPtr.Zero.</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_disconnect(int mode, IntPtr target);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int tvk_filerecv(string directory, ref tvk_rcvprm rcvprm);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int tvk_filesend(string pattern, ref tvk_sndprm sndprm);

        /// <summary>Windows: the window (HWND) progress messages are posted to.
        /// POSIX: any value, handed back to the tvk_msgproc.</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_sethwnd(IntPtr window, uint message);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_stopreq();

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_geterrinf();

        /// <param name="name_out">256 bytes</param>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_getcomfname([Out] byte[] name_out);

        // ---- POSIX only (libtarvik32.so): what Windows provides ------------------

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int tvk_setportdev(int port_index, string device_path);

        /// <summary>Plays the window procedure; keep the delegate alive while it is set.</summary>
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void tvk_msgproc(IntPtr window, uint message, uint wparam, int lparam);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_setmsgproc(tvk_msgproc proc);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int tvk_pumpmsgs();
    }
}
