from station_line import build_dir, source_dir, station_factory  # noqa: F401  (pytest fixtures)
