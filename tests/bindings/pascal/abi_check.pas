{ abi_check: the records and constants of the tarvik32 unit as Free Pascal
  lays them out, in abi_dump's format (record, field without its C type,
  const), for test_pascal.py to compare with the C compiler's. }
program abi_check;

{$MODE DELPHI}

uses
  tarvik32;

procedure Rec(const Name: string; Size: PtrUInt);
begin
  WriteLn('record ', Name, ' ', Size);
end;

procedure Field(const Rec, Name: string; Base, At: Pointer; Size: PtrUInt);
begin
  WriteLn('field ', Rec, ' ', Name, ' ', PtrUInt(At) - PtrUInt(Base), ' ', Size);
end;

procedure Constant(const Name: string; Value: Int64);
begin
  WriteLn('const ', Name, ' ', Value);
end;

var
  comprm: tvk_comprm;
  cinf: tvk_cinf;
  discprm: tvk_discprm;
  rcvprm: tvk_rcvprm;
  sndprm: tvk_sndprm;
begin
  Rec('tvk_comprm', SizeOf(comprm));
  Field('tvk_comprm', 'baud_index', @comprm, @comprm.baud_index, SizeOf(comprm.baud_index));
  Field('tvk_comprm', 'data_bits_index', @comprm, @comprm.data_bits_index, SizeOf(comprm.data_bits_index));
  Field('tvk_comprm', 'parity', @comprm, @comprm.parity, SizeOf(comprm.parity));
  Field('tvk_comprm', 'stop_bits', @comprm, @comprm.stop_bits, SizeOf(comprm.stop_bits));
  Field('tvk_comprm', 'poll_timeout', @comprm, @comprm.poll_timeout, SizeOf(comprm.poll_timeout));
  Field('tvk_comprm', 'reply_timeout', @comprm, @comprm.reply_timeout, SizeOf(comprm.reply_timeout));
  Field('tvk_comprm', 'retry_limit', @comprm, @comprm.retry_limit, SizeOf(comprm.retry_limit));
  Field('tvk_comprm', 'reserved1', @comprm, @comprm.reserved1, SizeOf(comprm.reserved1));
  Field('tvk_comprm', 'reserved2', @comprm, @comprm.reserved2, SizeOf(comprm.reserved2));

  Rec('tvk_cinf', SizeOf(cinf));
  Field('tvk_cinf', 'station_id', @cinf, @cinf.station_id, SizeOf(cinf.station_id));
  Field('tvk_cinf', 'pad', @cinf, @cinf.pad, SizeOf(cinf.pad));
  Field('tvk_cinf', 'status', @cinf, @cinf.status, SizeOf(cinf.status));
  Field('tvk_cinf', 'file_count', @cinf, @cinf.file_count, SizeOf(cinf.file_count));
  Field('tvk_cinf', 'total_bytes', @cinf, @cinf.total_bytes, SizeOf(cinf.total_bytes));
  Field('tvk_cinf', 'reply_form', @cinf, @cinf.reply_form, SizeOf(cinf.reply_form));
  Field('tvk_cinf', 'kind', @cinf, @cinf.kind, SizeOf(cinf.kind));

  Rec('tvk_discprm', SizeOf(discprm));
  Field('tvk_discprm', 'station_id', @discprm, @discprm.station_id, SizeOf(discprm.station_id));

  Rec('tvk_rcvprm', SizeOf(rcvprm));
  Field('tvk_rcvprm', 'station_id', @rcvprm, @rcvprm.station_id, SizeOf(rcvprm.station_id));
  Field('tvk_rcvprm', 'pad', @rcvprm, @rcvprm.pad, SizeOf(rcvprm.pad));
  Field('tvk_rcvprm', 'reserved8', @rcvprm, @rcvprm.reserved8, SizeOf(rcvprm.reserved8));
  Field('tvk_rcvprm', 'file_count', @rcvprm, @rcvprm.file_count, SizeOf(rcvprm.file_count));
  Field('tvk_rcvprm', 'total_bytes', @rcvprm, @rcvprm.total_bytes, SizeOf(rcvprm.total_bytes));

  Rec('tvk_sndprm', SizeOf(sndprm));
  Field('tvk_sndprm', 'station_id', @sndprm, @sndprm.station_id, SizeOf(sndprm.station_id));
  Field('tvk_sndprm', 'pad', @sndprm, @sndprm.pad, SizeOf(sndprm.pad));
  Field('tvk_sndprm', 'reserved8', @sndprm, @sndprm.reserved8, SizeOf(sndprm.reserved8));
  Field('tvk_sndprm', 'file_count', @sndprm, @sndprm.file_count, SizeOf(sndprm.file_count));
  Field('tvk_sndprm', 'total_bytes', @sndprm, @sndprm.total_bytes, SizeOf(sndprm.total_bytes));
  Field('tvk_sndprm', 'reserved20', @sndprm, @sndprm.reserved20, SizeOf(sndprm.reserved20));
  Field('tvk_sndprm', 'kind', @sndprm, @sndprm.kind, SizeOf(sndprm.kind));

  Constant('TVK_OK', TVK_OK);
  Constant('TVK_FAILED', TVK_FAILED);
  Constant('TVK_NO_RECORD', TVK_NO_RECORD);
  Constant('TVK_STOPPED', TVK_STOPPED);
  Constant('TVK_BAD_ARGUMENT', TVK_BAD_ARGUMENT);
  Constant('TVK_BUSY', TVK_BUSY);
  Constant('TVK_IO_NOT_OPEN', TVK_IO_NOT_OPEN);
  Constant('TVK_IO_FAILED', TVK_IO_FAILED);
  Constant('TVK_IO_RESULT_FAILED', TVK_IO_RESULT_FAILED);
  Constant('TVK_IO_WRITE_TIMEOUT', TVK_IO_WRITE_TIMEOUT);
  Constant('TVK_ERR_NORESP', TVK_ERR_NORESP);
  Constant('TVK_ERR_LINEGONE', TVK_ERR_LINEGONE);
  Constant('TVK_ERR_PROTO', TVK_ERR_PROTO);
  Constant('TVK_ERR_PEEREOT', TVK_ERR_PEEREOT);
  Constant('TVK_ERR_FOPEN', TVK_ERR_FOPEN);
  Constant('TVK_ERR_FREAD', TVK_ERR_FREAD);
  Constant('TVK_ERR_PEERABORT', TVK_ERR_PEERABORT);
end.
