"""The clouds nodes run on."""
