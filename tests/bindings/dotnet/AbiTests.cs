// The P/Invoke layer against tarvik32.h as the C compiler sees it (abi_dump):
// every record's size, field offsets, sizes and types, every constant, and
// every export's entry point, calling convention and parameters.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using NUnit.Framework;
using Tarvik32;

namespace Tarvik32.Tests
{
    sealed class CField
    {
        public string Name, Type;
        public int Offset, Size;
    }

    sealed class CFunction
    {
        public string Name, Return;
        public List<string> Params;
    }

    /// <summary>What abi_dump prints (tests/bindings/abi_dump.c says the format).</summary>
    sealed class Abi
    {
        public readonly Dictionary<string, int> RecordSizes = new Dictionary<string, int>();
        public readonly Dictionary<string, List<CField>> Fields = new Dictionary<string, List<CField>>();
        public readonly Dictionary<string, long> Consts = new Dictionary<string, long>();
        public readonly Dictionary<string, CFunction> Functions = new Dictionary<string, CFunction>();
        public readonly Dictionary<string, CFunction> Callbacks = new Dictionary<string, CFunction>();

        public static Abi Load()
        {
            string exe = Env.Require("TVK_ABI_DUMP", "the abi_dump program");
            var p = Process.Start(new ProcessStartInfo(exe) { UseShellExecute = false, RedirectStandardOutput = true });
            string text = p.StandardOutput.ReadToEnd();
            p.WaitForExit();
            Assert.AreEqual(0, p.ExitCode, "abi_dump");
            return Parse(text);
        }

        static List<string> ParamList(string text)
        {
            string inner = text.Trim().TrimStart('(').TrimEnd(')').Trim();
            return inner == "void" ? new List<string>() : inner.Split(',').Select(s => s.Trim()).ToList();
        }

        public static Abi Parse(string text)
        {
            var abi = new Abi();
            foreach (string line in text.Split('\n').Where(l => l.Length > 0))
            {
                string[] w = line.Split(new[] { ' ' }, 6);
                switch (w[0])
                {
                    case "record":
                        abi.RecordSizes[w[1]] = int.Parse(w[2]);
                        abi.Fields[w[1]] = new List<CField>();
                        break;
                    case "field":
                        abi.Fields[w[1]].Add(new CField { Name = w[2], Offset = int.Parse(w[3]), Size = int.Parse(w[4]), Type = w[5] });
                        break;
                    case "const":
                        abi.Consts[w[1]] = long.Parse(w[2]);
                        break;
                    case "function":
                    case "callback":
                        Match m = Regex.Match(line, @"^\w+ (\w+) (\w+) (\(.*\))$");
                        Assert.IsTrue(m.Success, line);
                        var f = new CFunction { Name = m.Groups[1].Value, Return = m.Groups[2].Value, Params = ParamList(m.Groups[3].Value) };
                        (w[0] == "function" ? abi.Functions : abi.Callbacks)[f.Name] = f;
                        break;
                    default:
                        Assert.Fail("abi_dump: unknown line " + line);
                        break;
                }
            }
            return abi;
        }
    }

    [TestFixture]
    public class AbiTests
    {
        static readonly Abi C = Abi.Load();

        static IEnumerable<Type> Structs()
        {
            return typeof(Native).GetNestedTypes().Where(t => t.IsValueType && !t.IsEnum);
        }

        static FieldInfo[] FieldsOf(Type t)
        {
            return t.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
        }

        /// <summary>The C type a field of a marshalled struct stands for.</summary>
        static string CTypeOf(FieldInfo f)
        {
            if (f.FieldType == typeof(int)) return "int32_t";
            if (f.FieldType == typeof(uint)) return "uint32_t";
            if (f.FieldType == typeof(byte[]))
            {
                var m = (MarshalAsAttribute)f.GetCustomAttributes(typeof(MarshalAsAttribute), false).FirstOrDefault();
                if (m != null && m.Value == UnmanagedType.ByValArray) return "uint8_t[" + m.SizeConst + "]";
            }
            return "unmapped " + f.FieldType.Name;
        }

        static int SizeOf(FieldInfo f)
        {
            if (!f.FieldType.IsArray) return Marshal.SizeOf(f.FieldType);
            var m = (MarshalAsAttribute)f.GetCustomAttributes(typeof(MarshalAsAttribute), false).First();
            return m.SizeConst * Marshal.SizeOf(f.FieldType.GetElementType());
        }

        [Test]
        public void EveryRecordIsAStructOfTheSameLayout()
        {
            CollectionAssert.AreEquivalent(C.RecordSizes.Keys, Structs().Select(t => t.Name));
            CollectionAssert.AreEquivalent(C.RecordSizes.Keys, Native.Records.Select(t => t.Name));
            foreach (var record in C.Fields)
            {
                Type t = typeof(Native).GetNestedType(record.Key);
                var layout = t.StructLayoutAttribute;
                Assert.AreEqual(LayoutKind.Sequential, layout.Value, t.Name);
                Assert.AreEqual(1, layout.Pack, t.Name);
                Assert.AreEqual(C.RecordSizes[record.Key], Marshal.SizeOf(t), t.Name + " size");
                FieldInfo[] fields = FieldsOf(t);
                CollectionAssert.AreEquivalent(record.Value.Select(f => f.Name), fields.Select(f => f.Name), t.Name + " fields");
                foreach (CField c in record.Value)
                {
                    FieldInfo f = t.GetField(c.Name);
                    string where = t.Name + "." + c.Name;
                    Assert.AreEqual(c.Offset, (int)Marshal.OffsetOf(t, c.Name), where + " offset");
                    Assert.AreEqual(c.Size, SizeOf(f), where + " size");
                    Assert.AreEqual(c.Type, CTypeOf(f), where + " type");
                }
            }
        }

        [Test]
        public void EveryConstantHasTheHeadersValue()
        {
            var consts = typeof(Native).GetFields(BindingFlags.Public | BindingFlags.Static)
                .Where(f => f.IsLiteral && f.Name.StartsWith("TVK_")).ToDictionary(f => f.Name, f => (long)(int)f.GetValue(null));
            CollectionAssert.AreEquivalent(C.Consts, consts);
            foreach (Cause c in Enum.GetValues(typeof(Cause)).Cast<Cause>().Where(c => c != Cause.None))
                CollectionAssert.Contains(C.Consts.Where(k => k.Key.StartsWith("TVK_ERR_")).Select(k => k.Value), (long)c);
        }

        /// <summary>Whether a P/Invoke parameter passes what the C parameter takes.</summary>
        static bool Passes(string ctype, ParameterInfo p, DllImportAttribute import, out string why)
        {
            Type t = p.ParameterType;
            why = ctype + " as " + (p.IsOut ? "[Out] " : "") + t.Name;
            Match record = Regex.Match(ctype, @"^(const )?(tvk_\w+) \*$");
            if (record.Success)
            {
                if (t == typeof(IntPtr)) return true;  // a null pointer
                bool input = record.Groups[1].Success;
                return t.IsByRef && t.GetElementType().Name == record.Groups[2].Value && !(input && p.IsOut);
            }
            switch (ctype)
            {
                case "int32_t": return t == typeof(int);
                case "uint32_t": return t == typeof(uint);
                case "uintptr_t": return t == typeof(IntPtr) || t == typeof(UIntPtr);
                case "int32_t *": return t == typeof(int).MakeByRefType();
                case "const char *": return t == typeof(string) && import.CharSet == CharSet.Ansi && !import.BestFitMapping;
                case "char *": return t == typeof(byte[]) && p.IsOut;
                case "tvk_msgproc": return t == typeof(Native.tvk_msgproc);
                default: why = "unmapped C type " + ctype; return false;
            }
        }

        [Test]
        public void EveryExportIsDeclaredWithItsSignature()
        {
            MethodInfo[] externs = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
                .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0).ToArray();
            var imports = externs.ToDictionary(m => m,
                m => (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single());
            CollectionAssert.AreEquivalent(C.Functions.Keys, imports.Values.Select(i => i.EntryPoint).Distinct());
            foreach (var pair in imports)
            {
                MethodInfo m = pair.Key;
                DllImportAttribute import = pair.Value;
                CFunction c = C.Functions[import.EntryPoint];
                string where = m.Name + "(" + string.Join(", ", m.GetParameters().Select(p => p.ParameterType.Name)) + ")";
                Assert.AreEqual(c.Name, m.Name, where);
                Assert.AreEqual(Native.Library, import.Value, where);
                Assert.AreEqual(CallingConvention.Winapi, import.CallingConvention, where);
                Assert.IsTrue(import.ExactSpelling, where + ": ExactSpelling");
                Assert.AreEqual("int32_t", c.Return);
                Assert.AreEqual(typeof(int), m.ReturnType, where);
                ParameterInfo[] ps = m.GetParameters();
                Assert.AreEqual(c.Params.Count, ps.Length, where + ": parameters");
                for (int i = 0; i < ps.Length; i++)
                {
                    string why;
                    Assert.IsTrue(Passes(c.Params[i], ps[i], import, out why), where + " parameter " + ps[i].Name + ": " + why);
                }
            }
        }

        [Test]
        public void TheMessageProcedureHasTheCallbacksSignature()
        {
            CFunction c = C.Callbacks["tvk_msgproc"];
            Type d = typeof(Native.tvk_msgproc);
            var convention = (UnmanagedFunctionPointerAttribute)d.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false).Single();
            Assert.AreEqual(CallingConvention.Cdecl, convention.CallingConvention);  // no TVK_CALL on the typedef
            MethodInfo invoke = d.GetMethod("Invoke");
            Assert.AreEqual(typeof(void), invoke.ReturnType);
            Assert.AreEqual("void", c.Return);
            ParameterInfo[] ps = invoke.GetParameters();
            Assert.AreEqual(c.Params.Count, ps.Length);
            for (int i = 0; i < ps.Length; i++)
            {
                string why;
                Assert.IsTrue(Passes(c.Params[i], ps[i], new DllImportAttribute(Native.Library), out why), why);
            }
        }
    }
}
