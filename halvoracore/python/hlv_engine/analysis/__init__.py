"""What the studio shows about data: column statistics and the profile report."""
