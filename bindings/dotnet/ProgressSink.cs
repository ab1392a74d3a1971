// Where the library's progress messages arrive during a transfer: on POSIX
// the message procedure (tvk_setmsgproc), on Windows a message-only window
// of the calling thread (tvk_sethwnd). Both deliver on the calling thread
// while the library pumps its messages, and once more after the call.
using System;
using System.Runtime.InteropServices;

namespace Tarvik32
{
    abstract class ProgressSink : IDisposable
    {
        /// <summary>WM_APP + 1: the message number the library is given.</summary>
        public const uint Message = 0x8001;

        protected readonly Action<uint, int> Deliver;  // percent, bytes done

        protected ProgressSink(Action<uint, int> deliver) { Deliver = deliver; }

        /// <summary>A sink for the calling thread, set as the library's target.</summary>
        public static ProgressSink Open(Action<uint, int> deliver)
        {
            ProgressSink sink = Platform.IsWindows ? (ProgressSink)new WindowSink(deliver) : new MsgProcSink(deliver);
            Native.tvk_sethwnd(sink.Window, Message);
            return sink;
        }

        protected abstract IntPtr Window { get; }

        /// <summary>Delivers what the call posted but did not pump before it returned.</summary>
        public abstract void Flush();

        public virtual void Dispose() { Native.tvk_sethwnd(IntPtr.Zero, 0); }
    }

    sealed class MsgProcSink : ProgressSink
    {
        readonly Native.tvk_msgproc proc;  // held: the library keeps only its address

        public MsgProcSink(Action<uint, int> deliver) : base(deliver)
        {
            proc = OnMessage;
            Native.tvk_setmsgproc(proc);
        }

        protected override IntPtr Window { get { return new IntPtr(1); } }

        void OnMessage(IntPtr window, uint message, uint wparam, int lparam)
        {
            if (message == Message) Deliver(wparam, lparam);
        }

        public override void Flush() { Native.tvk_pumpmsgs(); }

        public override void Dispose()
        {
            base.Dispose();
            Native.tvk_setmsgproc(null);
            GC.KeepAlive(proc);
        }
    }

    /// <summary>A message-only window (no display needed) owned by the thread
    /// that makes it: the library's pump runs on that thread during the call.</summary>
    sealed class WindowSink : ProgressSink
    {
        delegate IntPtr WndProc(IntPtr hwnd, uint msg, IntPtr wparam, IntPtr lparam);

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
        struct WNDCLASS
        {
            public uint style;
            public IntPtr lpfnWndProc;
            public int cbClsExtra, cbWndExtra;
            public IntPtr hInstance, hIcon, hCursor, hbrBackground;
            public string lpszMenuName, lpszClassName;
        }

        [StructLayout(LayoutKind.Sequential)]
        struct MSG
        {
            public IntPtr hwnd;
            public uint message;
            public IntPtr wParam, lParam;
            public uint time;
            public int x, y;
        }

        const string User32 = "user32.dll";
        [DllImport(User32, CharSet = CharSet.Unicode, SetLastError = true)]
        static extern ushort RegisterClassW(ref WNDCLASS wc);
        [DllImport(User32, CharSet = CharSet.Unicode, SetLastError = true)]
        static extern bool UnregisterClassW(string name, IntPtr instance);
        [DllImport(User32, CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr CreateWindowExW(uint exStyle, string className, string title, uint style, int x, int y,
                                             int w, int h, IntPtr parent, IntPtr menu, IntPtr instance, IntPtr param);
        [DllImport(User32)]
        static extern bool DestroyWindow(IntPtr hwnd);
        [DllImport(User32)]
        static extern IntPtr DefWindowProcW(IntPtr hwnd, uint msg, IntPtr wparam, IntPtr lparam);
        [DllImport(User32)]
        static extern bool PeekMessageW(out MSG msg, IntPtr hwnd, uint min, uint max, uint remove);
        [DllImport(User32)]
        static extern bool TranslateMessage(ref MSG msg);
        [DllImport(User32)]
        static extern IntPtr DispatchMessageW(ref MSG msg);
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
        static extern IntPtr GetModuleHandleW(string name);

        static readonly IntPtr HwndMessage = new IntPtr(-3);
        const uint PmRemove = 1;

        readonly WndProc proc;  // held: the window class keeps only its address
        readonly string className = "tarvik32-progress-" + Guid.NewGuid().ToString("N");
        readonly IntPtr instance = GetModuleHandleW(null);
        readonly IntPtr hwnd;

        public WindowSink(Action<uint, int> deliver) : base(deliver)
        {
            proc = OnMessage;
            var wc = new WNDCLASS
            {
                lpfnWndProc = Marshal.GetFunctionPointerForDelegate(proc),
                hInstance = instance,
                lpszClassName = className,
            };
            if (RegisterClassW(ref wc) == 0)
                throw new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error());
            hwnd = CreateWindowExW(0, className, null, 0, 0, 0, 0, 0, HwndMessage, IntPtr.Zero, instance, IntPtr.Zero);
            if (hwnd == IntPtr.Zero)
            {
                int error = Marshal.GetLastWin32Error();
                UnregisterClassW(className, instance);
                throw new System.ComponentModel.Win32Exception(error);
            }
        }

        protected override IntPtr Window { get { return hwnd; } }

        IntPtr OnMessage(IntPtr window, uint msg, IntPtr wparam, IntPtr lparam)
        {
            if (msg != Message) return DefWindowProcW(window, msg, wparam, lparam);
            Deliver((uint)(wparam.ToInt64() & 0xFFFFFFFF), unchecked((int)lparam.ToInt64()));
            return IntPtr.Zero;
        }

        public override void Flush()
        {
            MSG msg;
            while (PeekMessageW(out msg, hwnd, 0, 0, PmRemove))
            {
                TranslateMessage(ref msg);
                DispatchMessageW(ref msg);
            }
        }

        public override void Dispose()
        {
            base.Dispose();
            DestroyWindow(hwnd);
            UnregisterClassW(className, instance);
            GC.KeepAlive(proc);
        }
    }

    static class Platform
    {
        public static readonly bool IsWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;
    }
}
